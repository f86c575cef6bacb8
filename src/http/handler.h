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
#include "http/stream.h"
#include "http/url.h"

namespace quorvia {

// What the listener hands the forwarding handler for one request.
struct InboundRequest {
  std::string method;
  std::string target;  // exactly as on the request line
  Url url;             // parsed from target
  std::string proto;   // e.g. "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;    // without "Host"
  std::string host;    // absolute-form host, else first Host value, else ""
  std::int64_t contentLength = 0;  // -1 when unknown (chunked body)
  std::shared_ptr<BodyReader> body;  // never null; an empty body reads Eof at once
  // Trailer names the client declared for a chunked body (values arrive with the body's end),
  // or nullptr.
  std::shared_ptr<HeaderMap> trailer;
  bool close = false;       // the client wants the connection closed after this request
  std::string remoteAddr;   // "1.2.3.4:5678" or "[2001:db8::1]:5678"
  // Fires when the client connection fails or ends, and when the handler returns.
  std::shared_ptr<CancelSignal> cancel;
};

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
