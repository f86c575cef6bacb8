#include "upstream/cancelWait.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvia {

asio::awaitable<void> untilCanceled(std::shared_ptr<CancelSignal> cancel) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the callback, which may run on another thread after this wait has ended.
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  CancelSignal::Registration reg;
  if (cancel) {
    reg = cancel->onFire([wake, ex] { asio::post(ex, [wake] { wake->cancel(); }); });
  }
  (void)co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace quorvia
