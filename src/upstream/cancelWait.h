#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/steady_timer.hpp>

#include "http/cancelSignal.h"

namespace quorvia {

// Completes when `cancel` fires (never when it is null), on the awaiting coroutine's own
// executor. Raced with `||` against an operation, it turns a request's cancellation, which may
// fire on any thread, into asio's cancellation of that operation on the operation's strand:
// the coroutine that owns a socket is the one that sees its operation end and closes it.
asio::awaitable<void> untilCanceled(std::shared_ptr<CancelSignal> cancel);

// The same as a plain timer wait, for racing in a parallel group of deferred operations
// without a coroutine of its own: `wait()` completes (with operation_aborted) when `cancel`
// fires, on the executor the wake was made for. With a null signal it never completes by
// itself; a group's cancellation ends it like any timer wait.
class CancelWake {
 public:
  CancelWake(asio::any_io_executor ex, const std::shared_ptr<CancelSignal>& cancel);
  auto wait() { return timer_->async_wait(asio::experimental::deferred); }

 private:
  // Shared with the signal's callback, which may run on another thread after the wait ended.
  std::shared_ptr<asio::steady_timer> timer_;
  CancelSignal::Registration reg_;
};

}  // namespace quorvia
