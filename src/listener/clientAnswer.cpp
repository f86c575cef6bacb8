#include "listener/clientAnswer.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "common/clock.h"
#include "common/spareBuffers.h"
#include "common/strandCheck.h"
#include "http/quote.h"
#include "listener/clientConnection.h"
#include "listener/requestBody.h"

namespace quorvia {

namespace {

const Error kHijacked("http: connection has been hijacked");
const Error kBodyNotAllowed("http: request method or response status code does not allow body");
const Error kContentLength("http: wrote more than the declared Content-Length");
const Error kAborted("http: answer has been aborted");

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Gives the caller's place for log lines as "function (file:line)", with the directories cut off:
// "src/a/b.cpp" shows as "b.cpp".
std::string fromText(const std::source_location& where) {
  return fmt::format("{} ({}:{})", where.function_name(), baseName(where.file_name()),
                     where.line());
}

}  // namespace

ClientAnswer::ClientAnswer(ExchangeLink conn, RequestBody& body, AnswerRequest req)
    : conn_(std::move(conn)), body_(&body), framer_(std::move(req)) {}

ClientAnswer::~ClientAnswer() {
  // The head's storage and the answer buffer serve the next answer on this thread. The
  // spares hand out the last one given first: the small buffer on top keeps the next small
  // taker off the head's larger storage.
  framer_.releaseHead();
  spare::giveString(buf_);
}

// ---- Status ------------------------------------------------------------------------------

// The dispatchers below are plain functions, not coroutines: on the strand already (the usual
// case) the caller awaits the work's own frame, with no frame of theirs in between.

asio::awaitable<void> ClientAnswer::writeStatus(int code, std::source_location where) {
  // Interim answers may come from the upstream side's executor: everything happens on the
  // connection's strand, so they cannot interleave with other output.
  auto* self = this;
  return conn_.onStrand([self, code, where]() { return self->writeStatusOnStrand(code, where); });
}

asio::awaitable<void> ClientAnswer::writeStatusOnStrand(int code, std::source_location where) {
  if (code < 100 || code > 999) {
    throw std::logic_error(fmt::format("invalid WriteHeader code {}", code));
  }
  if (hold_ == Hold::TakenOver) {
    listenerLog("http: response.WriteHeader on hijacked connection from " + fromText(where));
    co_return;
  }
  if (framer_.hasStatus()) {
    listenerLog("http: superfluous response.WriteHeader call from " + fromText(where));
    co_return;
  }
  if (code <= 199) {
    co_await writeInterim(code);
    co_return;
  }
  writeFinal(code);
}

asio::awaitable<void> ClientAnswer::writeInterim(int code) {
  if (code == 100) cancelAutoContinue();
  std::string out;
  appendInterimHead(out, framer_.http11(), code, header_);
  auto g = co_await conn_.lockWrites();
  if (co_await conn_.buffer(out)) (void)co_await conn_.flush();
  if (code == 100) body_->continueSent();
}

void ClientAnswer::writeFinal(int code) {
  if (auto invalid = framer_.takeSnapshot(code, header_)) {
    listenerLog(fmt::format("http: invalid Content-Length of {}", quote(*invalid)));
    header_.del("Content-Length");
  }
}

// ---- Body --------------------------------------------------------------------------------

asio::awaitable<Result<std::size_t>> ClientAnswer::write(std::span<const char> data,
                                                         std::source_location where) {
  auto* self = this;
  return conn_.onStrand([self, data, where]() { return self->writeOnStrand(data, where); });
}

asio::awaitable<Result<std::size_t>> ClientAnswer::writeOnStrand(std::span<const char> data,
                                                                 std::source_location where) {
  if (hold_ == Hold::TakenOver) {
    if (!data.empty()) {
      listenerLog("http: response.Write on hijacked connection from " + fromText(where));
    }
    co_return kHijacked;
  }
  if (hold_ == Hold::Aborted) co_return kAborted;
  cancelAutoContinue();
  // On the strand, neither taken over nor aborted: what writeStatus(200) would do.
  if (!framer_.hasStatus()) writeFinal(200);
  if (data.empty()) co_return std::size_t{0};
  if (!framer_.bodyAllowed()) co_return kBodyNotAllowed;
  written_ += static_cast<std::int64_t>(data.size());
  if (const auto declared = framer_.declaredLength(); declared != -1 && written_ > declared) {
    co_return kContentLength;
  }
  // What fits the buffer is only collected: no await.
  if (!tryCollect(data)) {
    auto r = co_await collect(data);
    if (!r) co_return r.error();
  }
  co_return data.size();
}

bool ClientAnswer::tryCollect(std::span<const char> data) {
  if (bufError_) return false;
  const std::size_t cap = conn_.limits().answerBuffer;
  if (data.size() > cap - std::min(cap, buf_.size())) return false;
  if (buf_.empty() && buf_.capacity() < data.size()) spare::takeString(buf_, data.size());
  buf_.append(data.data(), data.size());
  return true;
}

asio::awaitable<Result<void>> ClientAnswer::collect(std::span<const char> data) {
  const std::size_t cap = conn_.limits().answerBuffer;
  while (!tryCollect(data)) {
    if (bufError_) co_return *bufError_;
    if (buf_.empty()) {
      // Nothing collected and more than fits: pass the write on whole.
      auto r = co_await passBlock(data);
      if (!r) bufError_ = r.error();
      co_return r;
    }
    const std::size_t room = cap - std::min(cap, buf_.size());
    buf_.append(data.data(), room);
    data = data.subspan(room);
    auto r = co_await passBlock(buf_);
    buf_.clear();
    if (!r) {
      bufError_ = r.error();
      co_return r;
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> ClientAnswer::passBlock(std::span<const char> p) {
  // The head, when it goes now, and the chunk's size line go out as one piece.
  std::string_view lead;
  ChunkSizeRoom sizeLine;
  if (!framer_.headStarted()) {
    DrainOutcome drained = DrainOutcome::Clean;
    if (planHead(p) == RequestBodyNeed::Drain) drained = co_await drainRequestBody();
    lead = finishHead(p, drained);
  } else if (framer_.mode() == BodyMode::Chunked) {
    lead = chunkSizeLine(p.size(), sizeLine);
  }
  // Without a body (a HEAD answer) the blocks are counted and dropped.
  const bool body = framer_.mode() != BodyMode::None;
  if (lead.empty() && !body) co_return Result<void>();
  // Awaited only when the lock is held: a free one costs no coroutine of its own.
  auto g = conn_.tryLockWrites();
  if (!g) g = co_await conn_.lockWrites();
  Result<void> r;
  if (!lead.empty() && !conn_.tryBuffer(lead)) r = co_await conn_.buffer(lead);
  if (!body) co_return r;
  if (r && !conn_.tryBuffer(p)) r = co_await conn_.buffer(p);
  if (r && framer_.mode() == BodyMode::Chunked && !conn_.tryBuffer(kChunkEnd)) {
    r = co_await conn_.buffer(kChunkEnd);
  }
  if (!r) conn_.drop();
  co_return r;
}

bool ClientAnswer::takesPipe() const {
  return framer_.mode() == BodyMode::Length && buf_.empty() && !bufError_ &&
         hold_ == Hold::Serving && runningOn(conn_.strand());
}

asio::awaitable<Result<void>> ClientAnswer::writeFromPipe(int pipeFd, std::size_t n) {
  QUORVIA_ASSERT_STRAND(conn_.strand());
  written_ += static_cast<std::int64_t>(n);
  if (written_ > framer_.declaredLength()) co_return kContentLength;
  auto g = co_await conn_.lockWrites();
  auto r = co_await conn_.spliceFrom(pipeFd, n);
  if (!r) {
    bufError_ = r.error();
    conn_.drop();
  }
  co_return r;
}

asio::awaitable<Result<void>> ClientAnswer::flush() {
  auto* self = this;
  return conn_.onStrand([self]() { return self->flushOnStrand(); });
}

asio::awaitable<Result<void>> ClientAnswer::flushOnStrand() {
  if (hold_ == Hold::TakenOver) co_return kHijacked;
  if (hold_ == Hold::Aborted) co_return kAborted;
  if (!framer_.hasStatus()) writeFinal(200);
  Result<void> first;
  if (!buf_.empty()) {
    first = co_await passBlock(buf_);
    buf_.clear();
    if (!first) bufError_ = first.error();
  }
  if (!framer_.headStarted()) co_await sendHeadAlone();
  auto lock = co_await conn_.lockWrites();
  auto r = co_await conn_.flush();
  if (first && !r) first = r;
  co_return first;
}

asio::awaitable<void> ClientAnswer::sendHeadAlone() {
  if (framer_.headStarted()) co_return;
  DrainOutcome drained = DrainOutcome::Clean;
  if (planHead({}) == RequestBodyNeed::Drain) drained = co_await drainRequestBody();
  const std::string_view head = finishHead({}, drained);
  auto g = co_await conn_.lockWrites();
  if (!conn_.tryBuffer(head)) (void)co_await conn_.buffer(head);
}

// ---- The head ----------------------------------------------------------------------------

RequestBodyNeed ClientAnswer::planHead(std::span<const char> p) {
  const RequestBodyState body = body_->waitsForContinue() && !body_->atEnd()
                                    ? RequestBodyState::AwaitingContinue
                                    : RequestBodyState::Ready;
  return framer_.planHead(p, handlerDone_ ? BlockKind::Whole : BlockKind::Part, body);
}

std::string_view ClientAnswer::finishHead(std::span<const char> p, DrainOutcome drained) {
  const FramedHead head = framer_.finishHead(p, drained, processClock());
  if (head.conflict) {
    listenerLog(fmt::format(
        "http: WriteHeader called with both Transfer-Encoding of {} and a Content-Length of {}",
        quote(head.conflict->coding), head.conflict->length));
  }
  return head.bytes;
}

asio::awaitable<DrainOutcome> ClientAnswer::drainRequestBody() {
  // Clients that send their whole request before reading the answer would stall on an
  // unread body; a small rest is read and dropped so the connection stays usable.
  const std::int64_t limit = conn_.limits().drainLimit;
  bool discard = false;
  if (body_->waitsForContinue()) {
    discard = continue_ == AutoContinue::Sending || continue_ == AutoContinue::Tried;
  } else if (body_->isClosed()) {
    co_return body_->atEnd() ? DrainOutcome::Clean : DrainOutcome::Broken;
  } else if (body_->unreadDeclared() >= limit) {
    co_return DrainOutcome::TooLong;
  } else {
    discard = true;
  }
  if (!discard) co_return DrainOutcome::Clean;
  auto [n, err] = co_await body_->discard(limit + 1);
  (void)n;
  if (!err) co_return DrainOutcome::TooLong;
  if (err->is(ErrorKind::Eof)) {
    co_return co_await body_->close() ? DrainOutcome::Clean : DrainOutcome::Broken;
  }
  // Closed: already read and closed by the handler.
  co_return err->is(ErrorKind::Closed) ? DrainOutcome::Clean : DrainOutcome::Broken;
}

// ---- Continue, finish, take-over ---------------------------------------------------------

asio::awaitable<void> ClientAnswer::sendAutoContinue() {
  if (continue_ != AutoContinue::Allowed || hold_ == Hold::TakenOver || conn_.takenOver()) {
    co_return;
  }
  continue_ = AutoContinue::Sending;
  auto g = co_await conn_.lockWrites();
  // A body write or an interim 100 that came first, while the lock was awaited, wins.
  if (continue_ != AutoContinue::Sending) co_return;
  if (co_await conn_.buffer(kContinueHead)) (void)co_await conn_.flush();
  continue_ = AutoContinue::Tried;
  body_->continueSent();
}

void ClientAnswer::cancelAutoContinue() {
  if (continue_ == AutoContinue::Allowed) continue_ = AutoContinue::Off;
  if (continue_ == AutoContinue::Sending) continue_ = AutoContinue::Tried;
}

void ClientAnswer::requestTooLarge() {
  framer_.closeAfterLimit();
  if (!framer_.hasStatus()) header_.set("Connection", "close");
}

asio::awaitable<void> ClientAnswer::finish() {
  handlerDone_ = true;
  if (!framer_.hasStatus()) writeFinal(200);
  if (!buf_.empty() && !bufError_) {
    auto r = co_await passBlock(buf_);
    if (!r) bufError_ = r.error();
  }
  buf_.clear();
  if (!framer_.headStarted()) co_await sendHeadAlone();
  {
    auto g = conn_.tryLockWrites();
    if (!g) g = co_await conn_.lockWrites();
    if (framer_.mode() == BodyMode::Chunked && !bufError_) {
      std::string out;
      framer_.appendLastChunk(out, header_);
      (void)co_await conn_.buffer(out);
    }
    if (!conn_.tryFlush()) (void)co_await conn_.flush();
  }
  conn_.answerDone();
  if (!body_->tryClose()) (void)co_await body_->close();
}

bool ClientAnswer::shouldReuse() const {
  if (framer_.closeAfter()) return false;
  // An answer that fell short of its length cannot be followed by another.
  if (framer_.mode() == BodyMode::Length && framer_.declaredLength() != written_) return false;
  if (conn_.writeFailed()) return false;
  if (body_->closedEarly()) return false;
  return true;
}

asio::awaitable<Result<TakenOver>> ClientAnswer::takeOver() {
  auto* self = this;
  co_return co_await onStrand(
      conn_.strand(), [self]() -> asio::awaitable<Result<TakenOver>> {
        if (self->handlerDone_) throw std::logic_error("take-over after the handler returned");
        self->cancelAutoContinue();
        if (self->framer_.hasStatus()) {
          co_await self->sendHeadAlone();
          auto g = co_await self->conn_.lockWrites();
          (void)co_await self->conn_.flush();
        }
        if (self->hold_ == Hold::TakenOver) co_return kHijacked;
        self->hold_ = Hold::TakenOver;
        self->buf_.clear();
        co_return TakenOver{self->conn_.takeOver()};
      });
}

}  // namespace quorvia
