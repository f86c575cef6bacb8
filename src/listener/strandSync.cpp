#include "listener/strandSync.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvia {

asio::awaitable<void> StrandMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  // unlock() hands the mutex over by cancelling this wait; locked_ stays set meanwhile.
  (void)co_await t->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void StrandMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

asio::awaitable<StrandMutex::Guard> StrandMutex::scoped() {
  co_await lock();
  co_return Guard(*this);
}

asio::awaitable<void> StrandEvent::wait() {
  timer_.expires_at(asio::steady_timer::time_point::max());
  (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace quorvia
