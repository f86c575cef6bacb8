#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace quorvia {

// Waiting primitives for coroutines that all run on one strand: no atomics, no thread locks,
// and no allocation, waiting or not: a waiter's timer lives in its own coroutine frame, so an
// idle connection pays only for a few pointers.

// A mutex held across co_await points (the connection's socket writes).
class StrandMutex {
 public:
  StrandMutex() = default;
  StrandMutex(const StrandMutex&) = delete;
  StrandMutex& operator=(const StrandMutex&) = delete;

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
  // One waiting coroutine, in its frame; queued in arrival order.
  struct Waiter;

  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace quorvia
