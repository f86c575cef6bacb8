#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "codec/chunked.h"
#include "http/headerMap.h"
#include "http/stream.h"
#include "listener/clientConnection.h"
#include "listener/strandSync.h"

namespace quorvia {

class ClientAnswer;

// The request body as the handler reads it: a declared number of bytes or a chunked body,
// taken from the connection's read buffer and socket. Reads and close may come from any
// executor; they run on the connection's strand, one at a time.
class RequestBody : public BodyReader {
 public:
  // `length` is the declared length, or -1 with `chunked` (or for a body given as unknown that
  // is in fact empty, the preface request). `declaredTrailer` receives the trailer fields.
  RequestBody(ExchangeLink conn, std::int64_t length, bool chunked,
              bool closeWanted, std::shared_ptr<HeaderMap> declaredTrailer);

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override;
  asio::awaitable<Result<void>> close() override;
  // Closes at once when nothing is left to read (a body without bytes, or one read to its end)
  // and returns true; false: close() has work to do or must wait.
  bool tryClose();
  const HeaderMap* trailers() const override;

  // The first read sends the automatic "100 Continue" through `answer`.
  void waitForContinue(std::weak_ptr<ClientAnswer> answer) {
    continueAnswer_ = std::move(answer);
    continue_ = Continue::Awaited;
  }
  bool waitsForContinue() const { return continue_ != Continue::NotAsked; }
  // A "100 Continue" went to the client (the automatic one or one the handler relayed): from
  // now on the client sends its body.
  void continueSent() {
    if (continue_ == Continue::Awaited) continue_ = Continue::Sent;
  }
  // While set, reaching the end of the body starts the connection's background read.
  void setStartBackgroundReadAtEnd(bool on) { bgAtEnd_ = on; }

  bool atEnd() const { return sawEof_; }
  bool isClosed() const { return closed_; }
  bool closedEarly() const { return closedEarly_; }
  // Declared bytes not yet read, or -1 for a chunked body.
  std::int64_t unreadDeclared() const { return chunked_ ? -1 : remaining_; }

  // Reads and drops up to `limit` bytes through the ordinary read path (closed body and
  // automatic "100 Continue" rules included). Returns the count and the error that stopped it
  // (Eof at the end), or no error when `limit` bytes were dropped.
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> discard(std::int64_t limit);

 private:
  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<char> buf);
  asio::awaitable<Result<std::size_t>> readBody(std::span<char> buf);
  asio::awaitable<Result<void>> closeOnStrand();
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> drop(std::int64_t limit);
  void reachedEnd();
  // Records a failed read of the client's stream as the body's failure (`atEnd` when the
  // stream ended before the body) and returns it.
  Error failRead(const Error& e, const Error& atEnd);
  // Closed, or closes it now that nothing is left to read: whether it is closed (under mu_).
  bool closeIfRead();

  ExchangeLink conn_;
  std::int64_t remaining_;
  bool chunked_;
  bool closeWanted_;
  std::shared_ptr<HeaderMap> declaredTrailer_;
  std::optional<ChunkedDecoder> decoder_;
  // Whether the client waits for a "100 Continue" before it sends the body, and got it.
  enum class Continue : std::uint8_t { NotAsked, Awaited, Sent };

  std::weak_ptr<ClientAnswer> continueAnswer_;
  Continue continue_ = Continue::NotAsked;
  StrandMutex mu_;
  bool sawEof_ = false;
  bool closed_ = false;
  bool closedEarly_ = false;
  bool bgAtEnd_ = false;
  std::optional<Error> failed_;
};

}  // namespace quorvia
