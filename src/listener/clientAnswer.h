#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "codec/answerFramer.h"
#include "common/error.h"
#include "http/handler.h"
#include "http/headerMap.h"
#include "listener/clientConnection.h"

namespace quorvia {

class RequestBody;

// The answer writer of one request: frames the handler's status, fields and body for the
// client connection.
class ClientAnswer : public AnswerWriter {
 public:
  // `body` is the request's body, which outlives the answer (they are made together).
  ClientAnswer(ExchangeLink conn, RequestBody& body, AnswerRequest req);
  ~ClientAnswer() override;
  ClientAnswer(const ClientAnswer&) = delete;  // it points into itself
  ClientAnswer& operator=(const ClientAnswer&) = delete;

  HeaderMap& header() override { return header_; }
  asio::awaitable<void> writeStatus(int code, std::source_location where) override;
  asio::awaitable<Result<std::size_t>> write(std::span<const char> data,
                                             std::source_location where) override;
  asio::awaitable<Result<void>> flush() override;
  bool takesPipe() const override;
  asio::awaitable<Result<void>> writeFromPipe(int pipeFd, std::size_t n) override;
  asio::awaitable<Result<TakenOver>> takeOver() override;
  void abort() override {
    if (hold_ == Hold::Serving) hold_ = Hold::Aborted;
  }

  // ---- The listener's side.
  // The request waits for the automatic "100 Continue".
  void allowAutoContinue() { continue_ = AutoContinue::Allowed; }
  // Sent at the first read of such a request body (on the connection's strand).
  asio::awaitable<void> sendAutoContinue();
  // The request body was longer than the listener reads by itself: close after the answer.
  void requestTooLarge();
  // Ends the answer after the handler returned.
  asio::awaitable<void> finish();
  // Whether the connection may serve another request after finish.
  bool shouldReuse() const;
  bool limitHit() const { return framer_.limitHit(); }
  bool aborted() const { return hold_ == Hold::Aborted; }
  bool takenOver() const { return hold_ == Hold::TakenOver; }
  void setCloseAfter() { framer_.closeAfterAnswer(); }

 private:
  // Who has the connection: the answer, nobody any more (aborted), or the handler.
  enum class Hold : std::uint8_t { Serving, Aborted, TakenOver };
  // The automatic "100 Continue": not to be sent (never allowed, or cancelled by a body write
  // or an interim 100), allowed, being sent (a cancel still stops it at the lock), or tried.
  enum class AutoContinue : std::uint8_t { Off, Allowed, Sending, Tried };

  asio::awaitable<void> writeStatusOnStrand(int code, std::source_location where);
  asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const char> data,
                                                     std::source_location where);
  asio::awaitable<Result<void>> flushOnStrand();
  asio::awaitable<void> writeInterim(int code);
  void writeFinal(int code);
  void cancelAutoContinue();
  // Collects `data` in the answer buffer: tryCollect when it fits as it is (false: collect,
  // which passes blocks on, or reports an earlier failure).
  bool tryCollect(std::span<const char> data);
  asio::awaitable<Result<void>> collect(std::span<const char> data);
  asio::awaitable<Result<void>> passBlock(std::span<const char> p);
  // The head for a first block `p`, in two halves around the drain of the request body that
  // planHead may ask for. Only the drain waits, which most answers never need.
  RequestBodyNeed planHead(std::span<const char> p);
  std::string_view finishHead(std::span<const char> p, DrainOutcome drained);
  asio::awaitable<DrainOutcome> drainRequestBody();
  // Sends the head with an empty first block if it has not gone out yet.
  asio::awaitable<void> sendHeadAlone();

  ExchangeLink conn_;
  RequestBody* body_;
  HeaderMap header_;
  AnswerFramer framer_;
  std::int64_t written_ = 0;
  std::string buf_;  // the answer buffer
  std::optional<Error> bufError_;
  Hold hold_ = Hold::Serving;
  AutoContinue continue_ = AutoContinue::Off;
  bool handlerDone_ = false;
};

}  // namespace quorvia
