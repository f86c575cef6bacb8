#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "http/stream.h"

namespace quorvia {

// The request that asks an HTTP proxy for a tunnel to `target` (host:port, the port always
// written): request line, Host, User-Agent, Proxy-Authorization when `proxyAuthorization` is
// not empty, and the empty line.
std::string connectRequest(std::string_view target, std::string_view proxyAuthorization);

// Asks the proxy at the other end of `s` for a tunnel to `target` and reads its answer head
// with a buffer of its own, without a size budget. Only status 200 opens the tunnel; what
// the proxy sent behind the head is dropped, and the next bytes on `s` are the caller's.
// Run it on the stream's strand. Errors: the proxy's reason text for any other status (""
// when empty, "unknown status code" when the status line has no blank after the code); a
// write error or a broken head as it came, "unexpected EOF" when the proxy closed before or
// inside the head; the cancellation's error when `cancel` fires, the exchange then having
// ended. No time limit of its own. The caller owns `s` and closes it after a failure.
asio::awaitable<Result<void>> openConnectTunnel(std::shared_ptr<ByteStream> s, std::string target,
                                                std::string proxyAuthorization,
                                                std::shared_ptr<CancelSignal> cancel);

}  // namespace quorvia
