#include "listener/strandSync.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace quorvia {

struct StrandMutex::Waiter {
  StrandMutex* mutex;
  asio::steady_timer timer;
  Waiter* next = nullptr;
  bool handedOver = false;

  Waiter(StrandMutex* m, const asio::any_io_executor& ex)
      : mutex(m), timer(ex, asio::steady_timer::time_point::max()) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // A coroutine destroyed while it waits (its executor shut down) leaves the queue.
  ~Waiter() {
    if (handedOver) return;
    Waiter* prev = nullptr;
    for (Waiter* w = mutex->head_; w; prev = w, w = w->next) {
      if (w != this) continue;
      (prev ? prev->next : mutex->head_) = next;
      if (mutex->tail_ == this) mutex->tail_ = prev;
      return;
    }
  }
};

asio::awaitable<StrandMutex::Guard> StrandMutex::lock() {
  if (Guard g = tryLock()) co_return std::move(g);
  Waiter w(this, co_await asio::this_coro::executor);
  (tail_ ? tail_->next : head_) = &w;
  tail_ = &w;
  // unlock() hands the mutex over by cancelling this wait; locked_ stays set meanwhile.
  (void)co_await w.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return Guard(*this);
}

void StrandMutex::unlock() {
  Waiter* next = head_;
  if (!next) {
    locked_ = false;
    return;
  }
  head_ = next->next;
  if (!head_) tail_ = nullptr;
  next->handedOver = true;
  next->timer.cancel();
}

}  // namespace quorvia
