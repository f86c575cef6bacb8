#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "common/strand.h"

namespace quorvia {

class ClientConnection;

// A client connection's place among the deadlines of its io_context. Written under the queue's
// lock; `at` and `seq` only by schedule(), which runs on the connection's strand, so that the
// strand may read those two without the lock.
struct DeadlineEntry {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::chrono::steady_clock::time_point at{};  // the deadline last set
  std::uint32_t index = kNone;  // place in the queue's heap; kNone when not queued
  std::uint32_t seq = 0;        // which setting is the current one
};

// The deadlines of all client connections of an io_context, on one timer, and the strand they
// share (the context's own executor), kept here once instead of in every connection. Thousands of idle
// connections each waiting on a timer of their own would each hold a pending wait; here a
// connection holds its entry and a slot in one heap. A connection whose deadline is reached is
// called on its strand (ClientConnection::timerExpired) if it still lives.
//
// Safe to use from any thread. Lives as a service of the io_context, so that connections
// destroyed while the context shuts down can still leave it.
class ClientDeadlines : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline asio::execution_context::id id;

  explicit ClientDeadlines(asio::io_context& ioc);
  ~ClientDeadlines() override;

  // The queue of `ioc`, made on first use.
  static ClientDeadlines& of(asio::io_context& ioc);

  const Strand& strand() const { return strand_; }

  // Sets (or moves) the deadline of `c` to `at`, on `c`'s strand. The setting's number goes
  // with it to timerExpired, which so tells an expiry of an earlier setting apart.
  void schedule(ClientConnection& c, Clock::time_point at);
  // Takes `c` out, if queued (a connection leaves as it is destroyed).
  void remove(ClientConnection& c);

 private:
  void shutdown() override;
  void arm(Clock::time_point at);  // with mu_ held
  void expired(std::uint64_t gen);
  void siftUp(std::uint32_t i);
  void siftDown(std::uint32_t i);
  void place(std::uint32_t i, ClientConnection* c);
  void eraseAt(std::uint32_t i);

  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>,
                                           asio::io_context::executor_type>;
  const Strand strand_;
  std::mutex mu_;
  Timer timer_;
  std::vector<ClientConnection*> heap_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  std::uint64_t gen_ = 0;  // which wait of timer_ is the current one
  bool waiting_ = false;
  bool shutDown_ = false;
};

}  // namespace quorvia
