#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "http/headerMap.h"

namespace quorvia {

// What the answer's framing needs to know of its request.
struct AnswerRequest {
  std::string method;
  int protoMajor = 1;
  int protoMinor = 1;
  bool wantsClose = false;        // close wanted, or a "Connection: close" token
  bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
  std::int64_t contentLength = 0; // declared request body length, -1 unknown
};

// How the answer's body follows its head.
enum class BodyMode : std::uint8_t {
  None,        // no body goes out: a HEAD request, or a status that has none
  Length,      // the bytes unchanged, as many as the declared length
  Chunked,     // in chunks, then the last chunk and the trailer fields
  UntilClose,  // the bytes unchanged, ended by closing the connection
};

// How much of the body the block that the head goes out with is.
enum class BlockKind : std::uint8_t {
  Part,   // more may follow: a full answer buffer, a flush, a take-over
  Whole,  // the handler has returned: the block is all of the body
};

// Where the request body stands when the head is composed.
enum class RequestBodyState : std::uint8_t {
  Ready,             // nothing holds it back
  AwaitingContinue,  // waits for the automatic "100 Continue" and is not read to its end
};

// What composing the head asks of the request body before the head can be finished.
enum class RequestBodyNeed : std::uint8_t { Nothing, Drain };

// What draining the request body came to.
enum class DrainOutcome : std::uint8_t {
  Clean,    // read to its end (or nothing to read): the connection stays usable
  Broken,   // closed early by the handler, timed out or malformed: close after the answer
  TooLong,  // more left than is worth reading: close after, and say so in the head
};

// Both a length and a transfer coding came from the handler: the length was dropped.
struct LengthConflict {
  std::string_view coding;
  std::int64_t length;
};

// The head as it goes out, and what follows it.
struct FramedHead {
  // The status line, the fields and the empty line; for a chunked body and a block that is
  // not empty, also that block's chunk-size line, so that both go out as one piece.
  std::string_view bytes;
  BodyMode mode = BodyMode::None;
  bool closeAfter = false;
  std::optional<LengthConflict> conflict;  // for the log
};

// The client answer's framing, without I/O: the head snapshot taken at the final status, the
// decisions the head makes at the first block of body (what it adds, how the body is framed,
// whether the connection closes after the answer), the head's bytes, and the last chunk with
// its trailer fields. The connection's answer writer drives it and does the writing.
//
// Order of use: takeSnapshot once; planHead and finishHead once each, at the first block (the
// request body may be drained in between); appendLastChunk after the last block when chunked.
class AnswerFramer {
 public:
  explicit AnswerFramer(AnswerRequest req) : req_(std::move(req)) {}
  AnswerFramer(const AnswerFramer&) = delete;  // views point into itself
  AnswerFramer& operator=(const AnswerFramer&) = delete;

  const AnswerRequest& request() const { return req_; }
  bool http11() const {
    return req_.protoMajor > 1 || (req_.protoMajor == 1 && req_.protoMinor >= 1);
  }
  bool isHead() const { return req_.method == "HEAD"; }

  // Before the head: the connection cannot serve another request after this answer, and
  // with the limit hit, the request body was too long to read.
  void closeAfterAnswer() { closeAfter_ = true; }
  void closeAfterLimit() { closeAfter_ = limitHit_ = true; }

  // The final status: renders the status line and the fields of `fields` as they are now;
  // later changes to the map do not reach the head. A first "Content-Length" value that is
  // no length is returned (for the log; the caller removes it from its map) and left out.
  std::optional<std::string_view> takeSnapshot(int status, const HeaderMap& fields);

  // The head's decisions that come before the request body may be read: the automatic
  // length, keep-alive and close. Drain when the request body must be read first.
  RequestBodyNeed planHead(std::span<const char> p, BlockKind kind, RequestBodyState body);
  // The rest of the head, after the drain if planHead asked for one (otherwise `drained` is
  // Clean). `p` is the same block. The clock is read only when the head needs a "Date".
  FramedHead finishHead(std::span<const char> p, DrainOutcome drained, const Clock& clock);

  // Gives the head's storage to the thread's spares for the next answer, once, when the head
  // is no longer needed; without this call the storage is freed with the framer.
  void releaseHead();

  // After the last block of a chunked body: the last chunk, the trailer fields taken from
  // the live map `fields`, and the empty line.
  void appendLastChunk(std::string& out, const HeaderMap& fields) const;

  bool hasStatus() const { return status_ != 0; }
  int status() const { return status_; }
  bool bodyAllowed() const;
  // Planned, or already sent.
  bool headStarted() const { return stage_ >= Stage::Planned; }
  // From the snapshot on; the head may make it known (the automatic length) or unknown.
  std::int64_t declaredLength() const { return contentLength_; }
  // Valid once the head is finished.
  BodyMode mode() const { return mode_; }
  bool closeAfter() const { return closeAfter_; }
  bool limitHit() const { return limitHit_; }

 private:
  // The fields whose lines the head may still leave out: those the framing decides on.
  enum Owned : std::uint8_t {
    kOwnContentLength,
    kOwnTransferEncoding,
    kOwnContentType,
    kOwnConnection,
    kOwned
  };
  static Owned ownedOf(FieldId id);
  // The lines of one owned field in head_.
  struct OwnedLines {
    std::uint32_t begin;
    std::uint32_t end;
    Owned which;
  };
  enum class Stage : std::uint8_t { NoStatus, Snapshot, Planned, Finished };

  void copyFirstValues();
  void noteDeclaredTrailers(const HeaderMap::Values& declared);
  void renderSnapshot(const HeaderMap& fields, std::size_t fieldBytes);
  void noteOwnedLines(Owned which, std::size_t begin, std::size_t end);
  void decideFraming(std::span<const char> p, std::optional<LengthConflict>& conflict);
  void cutRemovedLines();
  void appendAddedFields(const Clock& clock);
  // The snapshot's fields as the head sees them, owned ones left out once removed.
  bool snapshotHas(Owned f) const { return snapHas_[f] && !removed_[f]; }
  std::string_view snapshotFirst(Owned f) const {
    return removed_[f] ? std::string_view() : std::string_view(snapFirst_[f]);
  }

  AnswerRequest req_;
  Stage stage_ = Stage::NoStatus;
  int status_ = 0;
  std::int64_t contentLength_ = -1;
  BodyMode mode_ = BodyMode::None;
  bool closeAfter_ = false;
  bool limitHit_ = false;

  // The head, rendered at the snapshot and finished in place when it goes out.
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
  // What else of the snapshot the head looks at.
  struct Seen {
    bool date = false;
    bool encoding = false;  // a non-empty first "Content-Encoding"
    bool trailers = false;  // trailers follow
  } seen_;
  std::vector<std::string> declaredTrailers_;
  // Fields the head adds, decided before a drain of the request body may change them.
  std::optional<std::size_t> addLength_;
  std::string_view addConnection_;
  std::string_view addType_;
};

// The status line of an answer to a request of that version: "HTTP/1.1 200 OK" and CR LF,
// or "HTTP/1.1 599 status code 599" for a code without a phrase.
void appendStatusLine(std::string& out, bool http11, int code);
// An interim answer's head: the status line, the fields without "Content-Length" and
// "Transfer-Encoding", and the empty line.
void appendInterimHead(std::string& out, bool http11, int code, const HeaderMap& fields);
// The automatic "100 Continue".
inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

// The size line that opens a chunk of `size` bytes (lower-case hexadecimal and CR LF),
// written into `room`.
using ChunkSizeRoom = std::array<char, 24>;
std::string_view chunkSizeLine(std::size_t size, ChunkSizeRoom& room);
// What closes every chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";

}  // namespace quorvia
