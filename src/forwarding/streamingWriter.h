#pragma once

#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>

#include "common/error.h"
#include "http/handler.h"

namespace quorvia {

// Where a streamed answer's body goes: each piece is written to the client answer and flushed
// at once, and the head is pushed out right away even when the first piece is slow to come.
// Every write and flush happens under one lock, which orders the early flush of the head
// against the pieces. Lives from the start of a body copy to its end.
class StreamingWriter {
 public:
  StreamingWriter(AnswerWriter& w, const asio::any_io_executor& ex);

  // Flushes the head as soon as the executor gets to it, unless a piece has gone out first or
  // the copy has ended. Must have returned before the writer goes away.
  asio::awaitable<void> flushHeadSoon();

  // Writes one piece and flushes it; a failed or short write is an error.
  asio::awaitable<Result<void>> writePiece(std::span<const char> piece);

  // The copy has ended, for whatever reason: no flush happens from here on.
  asio::awaitable<void> stop();

 private:
  asio::awaitable<void> lock();
  void unlock();

  AnswerWriter& w_;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> lock_;
  asio::steady_timer timer_;
  bool pendingFlush_ = true;
};

}  // namespace quorvia
