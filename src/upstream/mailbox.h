#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "common/recycled.h"

namespace quorvia {

// A small thread-safe queue of events that one coroutine waits on and any thread posts to
// without blocking. An upstream connection waits on one for the verdict of its body writer:
// the writer, the verdict's time limit and the request's cancellation each post to it, so
// that the outcomes can come from timers, other strands and cancellation callbacks alike.
// The capacity must cover every event that can be posted before the receiver drains it; a
// post that finds the queue full is dropped, which the users size against.
template <class T>
class Mailbox {
 public:
  Mailbox(asio::any_io_executor ex, std::size_t capacity) : ch_(std::move(ex), capacity) {}

  static std::shared_ptr<Mailbox> make(asio::any_io_executor ex, std::size_t capacity = 16) {
    return makeRecycled<Mailbox>(std::move(ex), capacity);
  }

  // Never blocks. Returns false when the event could not be queued (full or closed).
  bool post(T v) { return ch_.try_send(asio::error_code{}, std::move(v)); }

  // Waits for the next event; nullopt once the mailbox has been closed.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, v] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }

  void close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, T)> ch_;
};

}  // namespace quorvia
