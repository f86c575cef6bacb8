#pragma once

#include <deque>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace quorvia {

// Waiting primitives for coroutines that all run on one strand: no atomics, no thread locks,
// and no allocation when nobody has to wait.

// A mutex held across co_await points (the connection's socket writes).
class StrandMutex {
 public:
  explicit StrandMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> lock();
  void unlock();

  // Unlocks when it goes out of scope.
  class Guard {
   public:
    explicit Guard(StrandMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    StrandMutex* m_;
  };
  // co_await m.scoped() -> a Guard.
  asio::awaitable<Guard> scoped();

 private:
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Wakes one waiting coroutine; a wake-up with nobody waiting is lost, so waiters re-check
// their condition in a loop.
class StrandEvent {
 public:
  explicit StrandEvent(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace quorvia
