#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/handler.h"
#include "http/headerMap.h"

namespace quorvia {

class ClientConnection;
class RequestBody;

// What the answer writer needs to know of its request.
struct AnswerRequest {
  std::string method;
  int protoMajor = 1;
  int protoMinor = 1;
  bool wantsClose = false;        // close wanted, or a "Connection: close" token
  bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
  std::int64_t contentLength = 0; // declared request body length, -1 unknown
};

// The answer writer of one request: frames the handler's status, fields and body for the
// client connection.
class ClientAnswer : public AnswerWriter {
 public:
  // `body` is the request's body, which outlives the answer (they are made together).
  ClientAnswer(std::shared_ptr<ClientConnection> conn, RequestBody& body, AnswerRequest req);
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
  void abort() override { aborted_ = true; }

  // ---- The listener's side.
  // The request waits for the automatic "100 Continue".
  void allowAutoContinue() { mayContinue_ = true; }
  // Sent at the first read of such a request body (on the connection's strand).
  asio::awaitable<void> sendAutoContinue();
  // The request body was longer than the listener reads by itself: close after the answer.
  void requestTooLarge();
  // Ends the answer after the handler returned.
  asio::awaitable<void> finish();
  // Whether the connection may serve another request after finish.
  bool shouldReuse() const;
  bool limitHit() const { return limitHit_; }
  bool aborted() const { return aborted_; }
  bool takenOver() const { return takenOver_; }
  void setCloseAfter() { closeAfter_ = true; }

 private:
  // The fields whose lines the head may still leave out: those the answer writer decides on.
  enum Owned : std::uint8_t {
    kOwnContentLength,
    kOwnTransferEncoding,
    kOwnContentType,
    kOwnConnection,
    kOwned
  };
  // Which owned field a field of this name is; kOwned for none.
  static Owned ownedOf(FieldId id);
  // The lines of one owned field in head_.
  struct OwnedLines {
    std::uint32_t begin;
    std::uint32_t end;
    Owned which;
  };

  asio::awaitable<void> writeStatusOnStrand(int code, std::source_location where);
  asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const char> data,
                                                     std::source_location where);
  asio::awaitable<Result<void>> flushOnStrand();
  asio::awaitable<void> writeInterim(int code);
  void writeFinal(int code);
  asio::awaitable<Result<void>> bufferBody(std::span<const char> data);
  // Collects `data` when it fits the buffer as it is; false when bufferBody must pass blocks on
  // (or report an earlier failure).
  bool bufferWithoutPassing(std::span<const char> data);
  asio::awaitable<Result<void>> passBlock(std::span<const char> p);
  // Takes the head snapshot: renders the status line and the fields into head_.
  void takeSnapshot();
  void noteOwnedLines(Owned which, std::size_t begin, std::size_t end);
  // Finishing the head in head_, for a first block `p`: planHead decides what the head adds
  // and returns whether the request body must be drained first (drainForHead); finishHead
  // then writes the head. Only the drain waits, which most answers never need.
  bool planHead(std::span<const char> p);
  asio::awaitable<void> drainForHead();
  void finishHead(std::span<const char> p);
  // Sends the head with an empty first block if it has not gone out yet.
  asio::awaitable<bool> sendHeadAlone();
  asio::awaitable<void> drainRequestBody(bool& setConnectionClose);
  void appendStatusLine(std::string& out, int code) const;
  bool http11() const { return req_.protoMajor > 1 || (req_.protoMajor == 1 && req_.protoMinor >= 1); }
  bool isHead() const { return req_.method == "HEAD"; }
  bool bodyAllowed() const;
  // The snapshot's fields as the head sees them, owned ones left out once removed.
  bool snapshotHas(Owned f) const { return snapHas_[f] && !removed_[f]; }
  std::string_view snapshotFirst(Owned f) const {
    return removed_[f] ? std::string_view() : std::string_view(snapFirst_[f]);
  }

  std::shared_ptr<ClientConnection> conn_;
  RequestBody* body_;
  AnswerRequest req_;

  HeaderMap header_;
  // The head snapshot, rendered when the final status is written: the status line and the
  // field lines as the header map held them then, sorted. Later changes to the map do not
  // reach it. The head is finished in place when it goes out.
  std::string head_;
  std::array<OwnedLines, 6> ownedLines_{};
  std::size_t ownedCount_ = 0;
  std::vector<OwnedLines> moreOwnedLines_;  // past the six above: never in practice
  std::array<bool, kOwned> snapHas_{};
  // First values, kept in snapInline_ (or snapSpill_ when they do not fit): the map's own
  // bytes may go before the answer does.
  std::array<std::string_view, kOwned> snapFirst_{};
  std::array<char, 160> snapInline_;
  std::string snapSpill_;
  std::array<bool, kOwned> removed_{};
  bool snapHasDate_ = false;
  bool snapHasEncoding_ = false;  // a non-empty first "Content-Encoding"
  bool snapTrailers_ = false;     // trailers follow
  // Fields the head adds, decided before a drain of the request body may change them.
  std::optional<std::size_t> addLength_;
  std::string_view addConnection_;
  int status_ = 0;
  bool wroteHeader_ = false;
  std::int64_t contentLength_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;  // the answer buffer
  std::optional<Error> bufError_;
  bool headSent_ = false;
  bool chunking_ = false;
  bool closeAfter_ = false;
  bool limitHit_ = false;
  bool handlerDone_ = false;
  bool aborted_ = false;
  bool takenOver_ = false;
  std::vector<std::string> declaredTrailers_;
  bool mayContinue_ = false;
  bool wroteContinue_ = false;
};

}  // namespace quorvia
