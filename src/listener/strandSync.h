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
    StrandMutex* m_ = nullptr;
  };

  // The mutex at once when it is free; an empty Guard when it is not.
  Guard tryLock() {
    if (locked_) return Guard();
    locked_ = true;
    return Guard(*this);
  }
  // The mutex, at once when it is free (tryLock), else once every earlier waiter had it.
  asio::awaitable<Guard> lock();

 private:
  // One waiting coroutine, in its frame; queued in arrival order.
  struct Waiter;

  void unlock();

  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace quorvia
