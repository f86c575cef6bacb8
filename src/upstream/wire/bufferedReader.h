#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/spareBuffers.h"
#include "http/stream.h"

namespace quorvia {

// A read buffer over one upstream connection. Everything that reads from the connection goes
// through it: the idle watch (peek), the answer head (lines, under a byte budget), the answer
// body, and the hand-off of a protocol switch (the bytes already taken in). Not thread-safe:
// one coroutine at a time, which the connection's strand guarantees.
class BufferedReader {
 public:
  // Text of the error a read gets once the read limit is used up (kind Other).
  static constexpr std::string_view kReadLimitExceeded = "read limit exceeded";

  explicit BufferedReader(std::shared_ptr<ByteStream> stream, std::size_t bufferSize = 4096);

  // Bytes already buffered and not yet consumed.
  std::span<const char> buffered() const {
    return {buf_.get() + start_, end_ - start_};
  }
  std::size_t bufferedSize() const { return end_ - start_; }
  void consume(std::size_t n);

  // Waits until at least min(n, buffer size) bytes are buffered, and returns the buffered
  // bytes (possibly more than n). On a read error returns the error; what arrived stays in
  // buffered().
  asio::awaitable<Result<std::span<const char>>> peek(std::size_t n);

  // One read from the connection into the free room of the buffer (compacting first).
  // Returns the count added; Error::eof() at the end of the stream. Fails with
  // kReadLimitExceeded when the read limit is used up, without touching the connection.
  asio::awaitable<Result<std::size_t>> fill();

  // Reads one line up to and including LF and returns it without its line end ("\n" or
  // "\r\n"). The view stays valid until the next call on the reader. A line may be longer
  // than the buffer. At the end of the stream: Error::eof() when no byte of the line had
  // arrived, else "unexpected EOF".
  asio::awaitable<Result<std::string_view>> readLine();

  // Copies up to out.size() buffered bytes into `out` and consumes them; 0 when none are
  // buffered. Needs no wait.
  std::size_t copyBuffered(std::span<char> out);

  // Copies buffered bytes, or, with nothing buffered, makes one read (straight into `out`
  // when it is at least as large as the buffer). Returns a positive count or an error
  // (Error::eof() at the end of the stream).
  asio::awaitable<Result<std::size_t>> read(std::span<char> out);

  // The stream's splice, where nothing can be in the way: no buffered byte, no read limit.
  bool canSplice() const { return bufferedSize() == 0 && limit_ < 0 && stream_->canSplice(); }
  asio::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t max);

  // Byte budget counted on what is taken from the connection: -1 for none. fill() reads at
  // most the bytes left and fails once none are left.
  void setReadLimit(std::int64_t limit) { limit_ = limit; }
  std::int64_t readLimit() const { return limit_; }
  bool readLimitExceeded() const { return limit_ == 0; }

  // A read from the connection has reported the end of the stream.
  bool eofSeen() const { return eofSeen_; }

  // Takes out every buffered byte (the 101 hand-off).
  std::string takeBuffered();

  ByteStream& stream() { return *stream_; }
  std::size_t capacity() const { return cap_; }

 private:
  asio::awaitable<Result<std::size_t>> readStream(std::span<char> into);

  std::shared_ptr<ByteStream> stream_;
  // Not zero-filled: a connection that carries one small answer never touches most of it.
  // A connection that lives for one request (most dials under load) takes a spare block.
  spare::Block buf_;
  std::size_t cap_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::int64_t limit_ = -1;
  bool eofSeen_ = false;
  std::string longLine_;
};

}  // namespace quorvia
