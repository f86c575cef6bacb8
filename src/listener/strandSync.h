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
    Guard() = default;  // holds nothing
    explicit Guard(StrandMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        if (m_) m_->unlock();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    StrandMutex* m_;
  };
  // co_await m.scoped() -> a Guard.
  asio::awaitable<Guard> scoped();
  // The mutex at once when it is free, without a coroutine; an empty Guard when it is not:
  //   auto g = m.tryScoped();
  //   if (!g) g = co_await m.scoped();
  Guard tryScoped() {
    if (locked_) return Guard();
    locked_ = true;
    return Guard(*this);
  }

 private:
  // One waiting coroutine, in its frame; queued in arrival order.
  struct Waiter;

  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace quorvia
