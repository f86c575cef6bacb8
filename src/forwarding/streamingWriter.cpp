#include "forwarding/streamingWriter.h"

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvia {

StreamingWriter::StreamingWriter(AnswerWriter& w, const asio::any_io_executor& ex)
    : w_(w), lock_(ex, 1), timer_(ex) {}

asio::awaitable<void> StreamingWriter::flushHeadSoon() {
  // The copy may have ended before this even started: a timer armed now would be late.
  if (!pendingFlush_) co_return;
  timer_.expires_after(std::chrono::nanoseconds(0));
  auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await lock();
  // Cleared by a piece that went out first, or by the end of the copy.
  if (pendingFlush_) {
    pendingFlush_ = false;
    (void)co_await w_.flush();  // a failure shows again on the copy's next write
  }
  unlock();
}

asio::awaitable<Result<void>> StreamingWriter::writePiece(std::span<const char> piece) {
  co_await lock();
  auto n = co_await w_.write(piece);
  Result<void> result;
  if (!n.ok()) {
    result = n.error();
  } else if (*n < piece.size()) {
    result = Error("short write");
  } else {
    auto f = co_await w_.flush();
    pendingFlush_ = false;
    if (!f.ok()) result = f.error();
  }
  unlock();
  co_return result;
}

asio::awaitable<void> StreamingWriter::stop() {
  co_await lock();
  pendingFlush_ = false;
  timer_.cancel();
  unlock();
}

asio::awaitable<void> StreamingWriter::lock() {
  co_await lock_.async_send(asio::error_code{}, 0, asio::use_awaitable);
}

void StreamingWriter::unlock() {
  lock_.try_receive([](asio::error_code, int) {});
}

}  // namespace quorvia
