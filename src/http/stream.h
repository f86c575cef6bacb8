#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/headerMap.h"

namespace quorvia {

// A body stream: the client's request body, or the upstream answer's body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most buf.size() bytes (buf.size() > 0). Returns a positive count, or an error;
  // the end of the body is Error::eof() (kind Eof), and reading on after the end gives it
  // again.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<char> buf) = 0;
  // Closes the stream; later reads fail. Safe to call more than once.
  virtual asio::awaitable<Result<void>> close() = 0;
  // Trailer fields received after a chunked body (valid once read() has returned Eof), or
  // nullptr when the body has none.
  virtual const HeaderMap* trailers() const { return nullptr; }
  // Whether spliceInto() can take the body's next bytes: the rest of a body that arrives
  // unchanged on a plain socket, with none of it read ahead.
  virtual bool canSplice() const { return false; }
  // read() without the copy: moves at most `max` bytes (max > 0) from the socket into the
  // pipe `pipeFd` inside the kernel. Only after canSplice() said yes.
  virtual asio::awaitable<Result<std::size_t>> spliceInto(int pipeFd, std::size_t max) {
    (void)pipeFd;
    (void)max;
    co_return Error("body cannot be spliced");
  }
};

// A two-way byte stream: a TCP or TLS connection, a taken-over client connection, the upstream
// side of a protocol switch.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads what is available, at least one byte; Error::eof() at the end of the stream.
  virtual asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual asio::awaitable<Result<void>> writeAll(std::span<const char> data) = 0;
  // Shuts the sending side (half-close).
  virtual asio::awaitable<Result<void>> shutdownSend() = 0;
  // Closes at once; pending operations complete with errors. Safe from any thread, repeatable.
  virtual void close() = 0;
  // close() for a connection that carries nothing: ends it with a reset where no byte sent
  // on it waits for acknowledgement, so that this end keeps no TIME_WAIT state (a pool that
  // closes idle connections by the thousand a second would otherwise run out of local ports
  // towards its one server); an orderly close otherwise.
  virtual void closeIdle() { close(); }
  virtual asio::any_io_executor executor() = 0;
  // Whether spliceTo() works: a plain socket, still open.
  virtual bool canSplice() const { return false; }
  // readSome() into the pipe `pipeFd` instead of memory (splice): at most `max` bytes.
  virtual asio::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t max) {
    (void)pipeFd;
    (void)max;
    co_return Error("stream cannot be spliced");
  }
};

}  // namespace quorvia
