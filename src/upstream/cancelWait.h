#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "http/cancelSignal.h"

namespace quorvia {

// Completes when `cancel` fires (never when it is null), on the awaiting coroutine's own
// executor. Raced with `||` against an operation, it turns a request's cancellation, which may
// fire on any thread, into asio's cancellation of that operation on the operation's strand:
// the coroutine that owns a socket is the one that sees its operation end and closes it.
asio::awaitable<void> untilCanceled(std::shared_ptr<CancelSignal> cancel);

}  // namespace quorvia
