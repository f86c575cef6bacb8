#pragma once

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/handler.h"

namespace quorvia {

// The one way the forwarding handler reports a failure before an answer could be relayed:
// "http: proxy error: <text>" to the process log, then a bare 502. The client never sees the
// error text, and nothing of the upstream answer's head goes with the 502.
asio::awaitable<void> reportProxyError(AnswerWriter& w, const Error& e);

}  // namespace quorvia
