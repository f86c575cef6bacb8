#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "http/headerMap.h"
#include "http/inboundRequest.h"
#include "http/stream.h"
#include "http/url.h"

namespace quorvia {

// The raw client connection after a take-over. Reads yield first the bytes the listener had
// already buffered (a byte read ahead included), then what arrives on the socket.
struct TakenOver {
  std::shared_ptr<ByteStream> stream;
};

// The listener's answer writer for one request. All operations run on the connection's own
// executor, except writeStatus with an interim (1xx) code, which may be awaited from any
// executor: the implementation serialises it with the connection's other writes.
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;

  // The answer's live header map.
  virtual HeaderMap& header() = 0;
  // A final status, or an interim 1xx status that is sent at once. A code outside 100..999 is
  // a programming fault: throws std::logic_error("invalid WriteHeader code N").
  virtual asio::awaitable<void> writeStatus(
      int code, std::source_location where = std::source_location::current()) = 0;
  // Body bytes; returns the count taken or an error.
  virtual asio::awaitable<Result<std::size_t>> write(
      std::span<const char> data, std::source_location where = std::source_location::current()) = 0;
  virtual asio::awaitable<Result<void>> flush() = 0;
  // Whether writeFromPipe() can take the next body bytes: the head is out, and the body goes
  // on unchanged (a known length, no chunks, a body the request and status allow), written
  // from the caller's executor.
  virtual bool takesPipe() const { return false; }
  // write() of the `n` bytes that sit in the pipe `pipeFd`, moved to the client inside the
  // kernel (splice). Only after takesPipe() said yes.
  virtual asio::awaitable<Result<void>> writeFromPipe(int pipeFd, std::size_t n) {
    (void)pipeFd;
    (void)n;
    co_return Error("answer cannot take a pipe");
  }
  // Hands the raw connection to the caller; the listener never touches it again.
  virtual asio::awaitable<Result<TakenOver>> takeOver() = 0;
  // Ends the request without completing the answer: once the handler returns, the listener
  // drops the connection without a log line. Writes after abort fail.
  virtual void abort() = 0;
};

// The one request handler (the forwarding handler); tests plug in their own.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serve(AnswerWriter& w, InboundRequest& r) = 0;
};

}  // namespace quorvia
