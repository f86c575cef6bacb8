#include "listener/clientAnswer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "common/clock.h"
#include "common/spareBuffers.h"
#include "common/strandCheck.h"
#include "http/decimal.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/headerLines.h"
#include "http/httpDate.h"
#include "http/quote.h"
#include "http/sniff.h"
#include "http/statusText.h"
#include "listener/clientConnection.h"
#include "listener/requestBody.h"

namespace quorvia {

namespace {

const Error kHijacked("http: connection has been hijacked");
const Error kBodyNotAllowed("http: request method or response status code does not allow body");
const Error kContentLength("http: wrote more than the declared Content-Length");
const Error kAborted("http: answer has been aborted");
constexpr std::string_view kTrailerPrefix = "Trailer:";

// Trailer names a handler may not declare.
bool neverDeclared(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Authorization",    "Cache-Control",  "Connection",       "Content-Encoding",
      "Content-Length",   "Content-Range",  "Content-Type",     "Expect",
      "Host",             "Keep-Alive",     "Max-Forwards",     "Pragma",
      "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "Range",
      "Realm",            "Te",             "Trailer",          "Transfer-Encoding",
      "Www-Authenticate"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool parseSigned(std::string_view s, std::int64_t& out) {
  auto n = parseSignedDecimal(s);
  if (n) out = *n;
  return n.has_value();
}

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string fromText(const std::source_location& where) {
  return fmt::format("{} ({}:{})", where.function_name(), baseName(where.file_name()),
                     where.line());
}

}  // namespace

ClientAnswer::ClientAnswer(std::shared_ptr<ClientConnection> conn, RequestBody& body,
                           AnswerRequest req)
    : conn_(std::move(conn)), body_(&body), req_(std::move(req)) {}

ClientAnswer::~ClientAnswer() {
  // The head and the answer buffer serve the next answer on this thread.
  spare::giveString(head_);
  spare::giveString(buf_);
}

bool ClientAnswer::bodyAllowed() const { return statusAllowsBody(status_); }

void ClientAnswer::appendStatusLine(std::string& out, int code) const {
  out.append(http11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  auto text = statusText(code);
  if (!text.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\r\n", code, text);
  } else {
    fmt::format_to(std::back_inserter(out), "{:03d} status code {}\r\n", code, code);
  }
}

// ---- Status ------------------------------------------------------------------------------

// The dispatchers below are plain functions, not coroutines: on the strand already (the usual
// case) the caller awaits the work's own frame, with no frame of theirs in between.

asio::awaitable<void> ClientAnswer::writeStatus(int code, std::source_location where) {
  // Interim answers may come from the upstream side's executor: everything happens on the
  // connection's strand, so they cannot interleave with other output.
  if (runningOn(conn_->strand())) return writeStatusOnStrand(code, where);
  auto* self = this;
  return onStrand(conn_->strand(),
                        [self, code, where]() { return self->writeStatusOnStrand(code, where); });
}

asio::awaitable<void> ClientAnswer::writeStatusOnStrand(int code, std::source_location where) {
  if (code < 100 || code > 999) {
    throw std::logic_error(fmt::format("invalid WriteHeader code {}", code));
  }
  if (takenOver_) {
    listenerLog("http: response.WriteHeader on hijacked connection from " + fromText(where));
    co_return;
  }
  if (wroteHeader_) {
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
  if (code == 100) mayContinue_ = false;
  std::string out;
  appendStatusLine(out, code);
  appendHeaderLines(out, header_, [](std::string_view n) {
    return n == "Content-Length" || n == "Transfer-Encoding";
  });
  out += "\r\n";
  auto g = conn_->writeLock.tryScoped();
  if (!g) g = co_await conn_->writeLock.scoped();
  if (co_await conn_->bufferedWrite(out)) (void)co_await conn_->flushWrites();
  if (code == 100) body_->continueSent();
}

void ClientAnswer::writeFinal(int code) {
  wroteHeader_ = true;
  status_ = code;
  std::string_view cl = header_.get("Content-Length");
  if (!cl.empty()) {
    std::int64_t v = 0;
    if (parseSigned(cl, v) && v >= 0) {
      contentLength_ = v;
    } else {
      listenerLog(fmt::format("http: invalid Content-Length of {}", quote(cl)));
      header_.del("Content-Length");
    }
  }
  takeSnapshot();
}

ClientAnswer::Owned ClientAnswer::ownedOf(FieldId id) {
  switch (id) {
    case FieldId::kContentLength:
      return kOwnContentLength;
    case FieldId::kTransferEncoding:
      return kOwnTransferEncoding;
    case FieldId::kContentType:
      return kOwnContentType;
    case FieldId::kConnection:
      return kOwnConnection;
    default:
      return kOwned;
  }
}

void ClientAnswer::takeSnapshot() {
  const HeaderMap& h = header_;
  // One pass, in the order fields were added: the first field of a name is the one a lookup
  // by name finds.
  std::size_t size = 0;
  const HeaderMap::Values* declared = nullptr;
  bool seenEncoding = false;
  for (const auto& f : h) {
    for (const auto& v : f.values) size += f.name.size() + v.size() + 4;
    if (const Owned o = ownedOf(f.id); o != kOwned) {
      if (!snapHas_[o]) {
        snapHas_[o] = true;
        snapFirst_[o] = f.values.front();
      }
      continue;
    }
    switch (f.id) {
      case FieldId::kDate:
        snapHasDate_ = true;
        break;
      case FieldId::kContentEncoding:
        if (!seenEncoding) snapHasEncoding_ = !f.values.front().empty();
        seenEncoding = true;
        break;
      case FieldId::kTrailer:
        if (!declared) declared = &f.values;
        break;
      case FieldId::kOther:
        if (std::string_view(f.name).starts_with(kTrailerPrefix)) snapTrailers_ = true;
        break;
      default:
        break;
    }
  }
  std::size_t firstBytes = 0;
  for (std::size_t o = 0; o < kOwned; ++o) firstBytes += snapFirst_[o].size();
  char* to = snapInline_.data();
  if (firstBytes > snapInline_.size()) {
    snapSpill_.resize(firstBytes);
    to = snapSpill_.data();
  }
  for (auto& v : snapFirst_) {
    if (v.empty()) continue;
    std::memcpy(to, v.data(), v.size());
    v = std::string_view(to, v.size());
    to += v.size();
  }
  if (const auto* tv = declared) {
    snapTrailers_ = true;
    for (const auto& v : *tv) {
      for (std::string_view piece : CommaPieces(v)) {
        if (piece.empty()) continue;
        std::string name = canonicalHeaderName(piece);
        if (!neverDeclared(name)) declaredTrailers_.push_back(std::move(name));
      }
    }
  }

  // Room for the status line and for the fields the head adds, so that the head is made in
  // one piece of memory.
  if (head_.empty()) spare::takeString(head_, size + 192);
  head_.reserve(size + 192);
  appendStatusLine(head_, status_);
  forEachSortedField(h, [&](const HeaderMap::Field& f) {
    // The "Trailer:" entries are no tokens, so they stay out of the head.
    if (!isToken(f.name)) return;
    const std::size_t begin = head_.size();
    for (const auto& v : f.values) appendHeaderLine(head_, f.name, v);
    if (const Owned o = ownedOf(f.id); o != kOwned) noteOwnedLines(o, begin, head_.size());
  });
}

void ClientAnswer::noteOwnedLines(Owned which, std::size_t begin, std::size_t end) {
  const OwnedLines lines{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), which};
  if (ownedCount_ < ownedLines_.size()) {
    ownedLines_[ownedCount_++] = lines;
  } else {
    moreOwnedLines_.push_back(lines);
  }
}

// ---- Body --------------------------------------------------------------------------------

asio::awaitable<Result<std::size_t>> ClientAnswer::write(std::span<const char> data,
                                                         std::source_location where) {
  if (runningOn(conn_->strand())) return writeOnStrand(data, where);
  auto* self = this;
  return onStrand(
      conn_->strand(), [self, data, where]() { return self->writeOnStrand(data, where); });
}

asio::awaitable<Result<std::size_t>> ClientAnswer::writeOnStrand(std::span<const char> data,
                                                                 std::source_location where) {
  if (takenOver_) {
    if (!data.empty()) {
      listenerLog("http: response.Write on hijacked connection from " + fromText(where));
    }
    co_return kHijacked;
  }
  if (aborted_) co_return kAborted;
  mayContinue_ = false;
  // On the strand, neither taken over nor aborted: what writeStatus(200) would do.
  if (!wroteHeader_) writeFinal(200);
  if (data.empty()) co_return std::size_t{0};
  if (!bodyAllowed()) co_return kBodyNotAllowed;
  written_ += static_cast<std::int64_t>(data.size());
  if (contentLength_ != -1 && written_ > contentLength_) {
    co_return kContentLength;
  }
  // What fits the buffer is only collected: no await.
  if (!bufferWithoutPassing(data)) {
    auto r = co_await bufferBody(data);
    if (!r) co_return r.error();
  }
  co_return data.size();
}

bool ClientAnswer::bufferWithoutPassing(std::span<const char> data) {
  if (bufError_) return false;
  const std::size_t cap = conn_->limits().answerBuffer;
  if (data.size() > cap - std::min(cap, buf_.size())) return false;
  if (buf_.empty() && buf_.capacity() < data.size()) spare::takeString(buf_, data.size());
  buf_.append(data.data(), data.size());
  return true;
}

asio::awaitable<Result<void>> ClientAnswer::bufferBody(std::span<const char> data) {
  if (bufError_) co_return *bufError_;
  const std::size_t cap = conn_->limits().answerBuffer;
  while (data.size() > cap - std::min(cap, buf_.size())) {
    if (buf_.empty()) {
      // Nothing collected and more than fits: pass the write on whole.
      auto r = co_await passBlock(data);
      if (!r) bufError_ = r.error();
      co_return r;
    }
    std::size_t room = cap - buf_.size();
    buf_.append(data.data(), room);
    data = data.subspan(room);
    auto r = co_await passBlock(buf_);
    buf_.clear();
    if (!r) {
      bufError_ = r.error();
      co_return r;
    }
  }
  if (buf_.empty() && buf_.capacity() < data.size()) spare::takeString(buf_, data.size());
  buf_.append(data.data(), data.size());
  co_return Result<void>();
}

asio::awaitable<Result<void>> ClientAnswer::passBlock(std::span<const char> p) {
  const bool withHead = !headSent_;
  if (withHead) {
    if (planHead(p)) co_await drainForHead();
    finishHead(p);
  }
  if (isHead()) {
    // A HEAD answer counts its body and drops it.
    if (!withHead) co_return Result<void>();
    auto g = conn_->writeLock.tryScoped();
    if (!g) g = co_await conn_->writeLock.scoped();
    co_return co_await conn_->bufferedWrite(head_);
  }
  // The head, when it goes now, and the chunk's size line go out as one piece.
  std::array<char, 24> sizeLine;
  std::string_view lead;
  if (withHead) {
    if (chunking_) fmt::format_to(std::back_inserter(head_), "{:x}\r\n", p.size());
    lead = head_;
  } else if (chunking_) {
    auto end = fmt::format_to_n(sizeLine.data(), sizeLine.size(), "{:x}\r\n", p.size());
    lead = std::string_view(sizeLine.data(), end.size);
  }
  auto g = conn_->writeLock.tryScoped();
  if (!g) g = co_await conn_->writeLock.scoped();
  Result<void> r;
  if (!lead.empty() && !conn_->bufferNow(lead)) r = co_await conn_->bufferedWrite(lead);
  if (r && !conn_->bufferNow(p)) r = co_await conn_->bufferedWrite(p);
  if (r && chunking_) {
    const std::string_view end("\r\n");
    if (!conn_->bufferNow(end)) r = co_await conn_->bufferedWrite(end);
  }
  if (!r) conn_->closeSocket();
  co_return r;
}

bool ClientAnswer::takesPipe() const {
  return headSent_ && buf_.empty() && !bufError_ && !chunking_ && contentLength_ >= 0 && !isHead() &&
         bodyAllowed() && !takenOver_ && !aborted_ && runningOn(conn_->strand());
}

asio::awaitable<Result<void>> ClientAnswer::writeFromPipe(int pipeFd, std::size_t n) {
  QUORVIA_ASSERT_STRAND(conn_->strand());
  written_ += static_cast<std::int64_t>(n);
  if (written_ > contentLength_) co_return kContentLength;
  auto g = conn_->writeLock.tryScoped();
  if (!g) g = co_await conn_->writeLock.scoped();
  auto r = co_await conn_->spliceFrom(pipeFd, n);
  if (!r) {
    bufError_ = r.error();
    conn_->closeSocket();
  }
  co_return r;
}

asio::awaitable<Result<void>> ClientAnswer::flush() {
  if (runningOn(conn_->strand())) return flushOnStrand();
  auto* self = this;
  return onStrand(conn_->strand(), [self]() { return self->flushOnStrand(); });
}

asio::awaitable<Result<void>> ClientAnswer::flushOnStrand() {
  if (takenOver_) co_return kHijacked;
  if (aborted_) co_return kAborted;
  if (!wroteHeader_) writeFinal(200);
  Result<void> first;
  if (!buf_.empty()) {
    first = co_await passBlock(buf_);
    buf_.clear();
    if (!first) bufError_ = first.error();
  }
  if (!headSent_) (void)co_await sendHeadAlone();
  auto lock = conn_->writeLock.tryScoped();
  if (!lock) lock = co_await conn_->writeLock.scoped();
  auto r = co_await conn_->flushWrites();
  if (first && !r) first = r;
  co_return first;
}

asio::awaitable<bool> ClientAnswer::sendHeadAlone() {
  if (headSent_) co_return false;
  if (planHead({})) co_await drainForHead();
  finishHead({});
  auto g = conn_->writeLock.tryScoped();
  if (!g) g = co_await conn_->writeLock.scoped();
  if (!conn_->bufferNow(head_)) (void)co_await conn_->bufferedWrite(head_);
  co_return true;
}

// ---- The head ----------------------------------------------------------------------------

bool ClientAnswer::planHead(std::span<const char> p) {
  headSent_ = true;
  std::optional<std::size_t>& addLength = addLength_;
  std::string_view& addConnection = addConnection_;

  const bool trailers = snapTrailers_;
  const std::string_view te = snapFirst_[kOwnTransferEncoding];
  const bool hasTE = !te.empty();

  if (handlerDone_ && !trailers && !hasTE && bodyAllowed() && !snapshotHas(kOwnContentLength) &&
      (!isHead() || !p.empty())) {
    contentLength_ = static_cast<std::int64_t>(p.size());
    addLength = p.size();
  }

  if (req_.wants10KeepAlive && !snapshotFirst(kOwnContentLength).empty() &&
      snapshotFirst(kOwnConnection) == "keep-alive") {
    closeAfter_ = false;
  }
  bool hasCL = contentLength_ != -1;
  if (req_.wants10KeepAlive && (isHead() || hasCL || !bodyAllowed())) {
    if (!snapshotHas(kOwnConnection)) addConnection = "keep-alive";
  } else if (!http11() || req_.wantsClose) {
    closeAfter_ = true;
  }
  if (snapshotFirst(kOwnConnection) == "close") closeAfter_ = true;
  if (body_->waitsForContinue() && !body_->atEnd()) closeAfter_ = true;

  return req_.contentLength != 0 && !closeAfter_;
}

asio::awaitable<void> ClientAnswer::drainForHead() {
  bool setClose = false;
  co_await drainRequestBody(setClose);
  if (setClose) {
    removed_[kOwnConnection] = true;
    addConnection_ = "close";
  }
}

void ClientAnswer::finishHead(std::span<const char> p) {
  std::optional<std::size_t>& addLength = addLength_;
  std::string_view& addConnection = addConnection_;
  std::string_view addType;
  bool addEncoding = false;
  const std::string_view te = snapFirst_[kOwnTransferEncoding];
  const bool hasTE = !te.empty();
  bool hasCL = contentLength_ != -1;

  if (bodyAllowed()) {
    if (!snapshotHas(kOwnContentType) && !snapHasEncoding_ && !hasTE && !p.empty()) {
      addType = detectContentType(p);
    }
  } else {
    if (status_ == 304) removed_[kOwnContentType] = true;
    removed_[kOwnContentLength] = true;
    removed_[kOwnTransferEncoding] = true;
  }

  const bool addDate = !snapHasDate_;

  if (hasCL && hasTE && te != "identity") {
    listenerLog(fmt::format(
        "http: WriteHeader called with both Transfer-Encoding of {} and a Content-Length of {}",
        quote(te), contentLength_));
    removed_[kOwnContentLength] = true;
    addLength.reset();
    hasCL = false;
  }

  if (isHead() || !bodyAllowed()) {
    removed_[kOwnTransferEncoding] = true;
  } else if (hasCL) {
    removed_[kOwnTransferEncoding] = true;
  } else if (http11()) {
    if (hasTE && te == "identity") {
      chunking_ = false;
      closeAfter_ = true;
      removed_[kOwnTransferEncoding] = true;
    } else {
      chunking_ = true;
      addEncoding = true;
      if (hasTE && te == "chunked") removed_[kOwnTransferEncoding] = true;
    }
  } else {
    closeAfter_ = true;
    removed_[kOwnTransferEncoding] = true;
  }
  if (chunking_) removed_[kOwnContentLength] = true;

  if (closeAfter_ && !valueHasToken(snapshotFirst(kOwnConnection), "close")) {
    removed_[kOwnConnection] = true;
    if (http11()) addConnection = "close";
  }

  // The snapshot's lines without those of the removed fields, closed up in place.
  std::size_t dst = 0;
  std::size_t src = 0;
  bool cut = false;
  auto cutLines = [&](const OwnedLines& l) {
    if (!removed_[l.which]) return;
    if (cut) {
      std::memmove(head_.data() + dst, head_.data() + src, l.begin - src);
      dst += l.begin - src;
    } else {
      dst = l.begin;
      cut = true;
    }
    src = l.end;
  };
  for (std::size_t i = 0; i < ownedCount_; ++i) cutLines(ownedLines_[i]);
  for (const auto& l : moreOwnedLines_) cutLines(l);
  if (cut) {
    const std::size_t rest = head_.size() - src;
    std::memmove(head_.data() + dst, head_.data() + src, rest);
    head_.resize(dst + rest);
  }

  // Then the fields the head adds, in their fixed order.
  if (addDate) {
    head_.append("Date: ");
    appendHttpDate(head_, processClock().now());
    head_.append("\r\n");
  }
  if (addLength) fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", *addLength);
  if (!addType.empty()) head_.append("Content-Type: ").append(addType).append("\r\n");
  if (!addConnection.empty()) head_.append("Connection: ").append(addConnection).append("\r\n");
  if (addEncoding) head_.append("Transfer-Encoding: chunked\r\n");
  head_.append("\r\n");
}

asio::awaitable<void> ClientAnswer::drainRequestBody(bool& setConnectionClose) {
  // Clients that send their whole request before reading the answer would stall on an
  // unread body; a small rest is read and dropped so the connection stays usable.
  const std::int64_t limit = conn_->limits().drainLimit;
  bool discard = false;
  bool tooBig = false;
  if (body_->waitsForContinue()) {
    discard = wroteContinue_;
  } else if (body_->isClosed()) {
    if (!body_->atEnd()) closeAfter_ = true;
  } else if (body_->unreadDeclared() >= limit) {
    tooBig = true;
  } else {
    discard = true;
  }
  if (discard) {
    auto [n, err] = co_await body_->discard(limit + 1);
    (void)n;
    if (!err) {
      tooBig = true;
    } else if (err->is(ErrorKind::Eof)) {
      if (!co_await body_->close()) closeAfter_ = true;
    } else if (err->is(ErrorKind::Closed)) {
      // Already read and closed by the handler.
    } else {
      closeAfter_ = true;
    }
  }
  if (tooBig) {
    closeAfter_ = true;
    limitHit_ = true;
    setConnectionClose = true;
  }
}

// ---- Continue, finish, take-over ---------------------------------------------------------

asio::awaitable<void> ClientAnswer::sendAutoContinue() {
  if (wroteContinue_ || !mayContinue_ || takenOver_ || conn_->takenOver()) co_return;
  wroteContinue_ = true;
  auto g = conn_->writeLock.tryScoped();
  if (!g) g = co_await conn_->writeLock.scoped();
  if (mayContinue_) {
    if (co_await conn_->bufferedWrite(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) {
      (void)co_await conn_->flushWrites();
    }
    mayContinue_ = false;
    body_->continueSent();
  }
}

void ClientAnswer::requestTooLarge() {
  closeAfter_ = true;
  limitHit_ = true;
  if (!wroteHeader_) header_.set("Connection", "close");
}

asio::awaitable<void> ClientAnswer::finish() {
  handlerDone_ = true;
  if (!wroteHeader_) writeFinal(200);
  if (!buf_.empty() && !bufError_) {
    auto r = co_await passBlock(buf_);
    if (!r) bufError_ = r.error();
  }
  buf_.clear();
  if (!headSent_) (void)co_await sendHeadAlone();
  {
    auto g = conn_->writeLock.tryScoped();
    if (!g) g = co_await conn_->writeLock.scoped();
    if (chunking_ && !bufError_) {
      HeaderMap t;
      for (const auto& f : header_) {
        std::string_view name = f.name;
        if (!name.starts_with(kTrailerPrefix)) continue;
        name.remove_prefix(kTrailerPrefix.size());
        for (const auto& v : f.values) t.addRaw(std::string(name), v);
      }
      for (const auto& name : declaredTrailers_) {
        if (const auto* vs = header_.values(name)) {
          for (const auto& v : *vs) t.add(name, v);
        }
      }
      std::string out = "0\r\n";
      appendHeaderLines(out, t);
      out += "\r\n";
      (void)co_await conn_->bufferedWrite(out);
    }
    if (Result<void> flushed; !conn_->flushNow(flushed)) (void)co_await conn_->flushWrites();
  }
  conn_->parkBackgroundRead();
  if (!body_->closeNow()) (void)co_await body_->close();
}

bool ClientAnswer::shouldReuse() const {
  if (closeAfter_) return false;
  if (!isHead() && contentLength_ != -1 && bodyAllowed() && contentLength_ != written_) {
    return false;
  }
  if (conn_->writeFailed()) return false;
  if (body_->closedEarly()) return false;
  return true;
}

asio::awaitable<Result<TakenOver>> ClientAnswer::takeOver() {
  auto* self = this;
  co_return co_await onStrand(
      conn_->strand(), [self]() -> asio::awaitable<Result<TakenOver>> {
        if (self->handlerDone_) throw std::logic_error("take-over after the handler returned");
        self->mayContinue_ = false;
        if (self->wroteHeader_) {
          (void)co_await self->sendHeadAlone();
          auto g = self->conn_->writeLock.tryScoped();
          if (!g) g = co_await self->conn_->writeLock.scoped();
          (void)co_await self->conn_->flushWrites();
        }
        if (self->takenOver_) co_return kHijacked;
        self->conn_->stopBackgroundRead();
        self->takenOver_ = true;
        self->buf_.clear();
        co_return TakenOver{self->conn_->takeOver()};
      });
}

}  // namespace quorvia
