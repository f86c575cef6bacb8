#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/stream.h"

namespace quorvia {

// A write buffer over one upstream connection. Keeps a count of the bytes that reached the
// connection, which the repeat rule needs ("not a single byte of the request written").
// Not thread-safe: one coroutine at a time.
class BufferedWriter {
 public:
  explicit BufferedWriter(std::shared_ptr<ByteStream> stream, std::size_t bufferSize = 4096);
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Buffers `data`, writing full buffers out; data larger than the buffer goes straight to
  // the connection once the buffer is empty.
  asio::awaitable<Result<void>> write(std::span<const char> data);
  asio::awaitable<Result<void>> writeString(std::string_view s) {
    return write(std::span<const char>(s.data(), s.size()));
  }
  // Writes out what is buffered.
  asio::awaitable<Result<void>> flush();

  // Bytes that the connection accepted so far, over the writer's whole life. A failed write
  // adds nothing.
  std::uint64_t bytesWritten() const { return written_; }
  std::size_t pending() const { return buf_.size(); }
  // The buffer itself, for a caller that builds bytes in place (a request head); what it
  // appends, however long, goes out with the next write or flush.
  std::string& buffer() { return buf_; }
  // Drops buffered bytes (after a failure, when the connection is to be closed anyway).
  void discard() { buf_.clear(); }

 private:
  asio::awaitable<Result<void>> writeOut(std::span<const char> data);

  std::shared_ptr<ByteStream> stream_;
  std::size_t capacity_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

}  // namespace quorvia
