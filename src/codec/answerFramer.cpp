#include "codec/answerFramer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/spareBuffers.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/decimal.h"
#include "http/headerLines.h"
#include "http/httpDate.h"
#include "http/sniff.h"
#include "http/statusText.h"

namespace quorvia {

namespace {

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

}  // namespace

void appendStatusLine(std::string& out, bool http11, int code) {
  out.append(http11 ? std::string_view("HTTP/1.1 ") : std::string_view("HTTP/1.0 "));
  auto text = statusText(code);
  if (!text.empty()) {
    // Every code with a phrase has three digits. Written by hand: this line goes out with every
    // answer, and a format call costs many times what the line does.
    const char digits[] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                           static_cast<char>('0' + code % 10), ' '};
    out.append(digits, sizeof digits).append(text).append("\r\n", 2);
  } else {
    fmt::format_to(std::back_inserter(out), "{:03d} status code {}\r\n", code, code);
  }
}

void appendInterimHead(std::string& out, bool http11, int code, const HeaderMap& fields) {
  appendStatusLine(out, http11, code);
  appendHeaderLines(out, fields, [](std::string_view n) {
    return n == "Content-Length" || n == "Transfer-Encoding";
  });
  out += "\r\n";
}

std::string_view chunkSizeLine(std::size_t size, ChunkSizeRoom& room) {
  auto end = fmt::format_to_n(room.data(), room.size(), "{:x}\r\n", size);
  return std::string_view(room.data(), end.size);
}

void AnswerFramer::releaseHead() { spare::giveString(head_); }

bool AnswerFramer::bodyAllowed() const { return statusAllowsBody(status_); }

AnswerFramer::Owned AnswerFramer::ownedOf(FieldId id) {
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

// ---- The snapshot ------------------------------------------------------------------------

std::optional<std::string_view> AnswerFramer::takeSnapshot(int status, const HeaderMap& fields) {
  stage_ = Stage::Snapshot;
  status_ = status;
  // One pass, in the order fields were added: the first field of a name is the one a lookup
  // by name finds.
  std::size_t fieldBytes = 0;
  const HeaderMap::Values* declared = nullptr;
  bool seenEncoding = false;
  for (const auto& f : fields) {
    for (const auto& v : f.values) fieldBytes += f.name.size() + v.size() + 4;
    if (const Owned o = ownedOf(f.id); o != kOwned) {
      if (!snapHas_[o]) {
        snapHas_[o] = true;
        snapFirst_[o] = f.values.front();
      }
      continue;
    }
    switch (f.id) {
      case FieldId::kDate:
        seen_.date = true;
        break;
      case FieldId::kContentEncoding:
        if (!seenEncoding) seen_.encoding = !f.values.front().empty();
        seenEncoding = true;
        break;
      case FieldId::kTrailer:
        if (!declared) declared = &f.values;
        break;
      case FieldId::kOther:
        if (std::string_view(f.name).starts_with(kTrailerPrefix)) seen_.trailers = true;
        break;
      default:
        break;
    }
  }
  copyFirstValues();
  if (declared) noteDeclaredTrailers(*declared);
  renderSnapshot(fields, fieldBytes);

  const std::string_view cl = snapFirst_[kOwnContentLength];
  if (cl.empty()) return std::nullopt;
  if (auto n = parseSignedDecimal(cl); n && *n >= 0) {
    contentLength_ = *n;
    return std::nullopt;
  }
  removed_[kOwnContentLength] = true;
  return cl;
}

void AnswerFramer::copyFirstValues() {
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
}

void AnswerFramer::noteDeclaredTrailers(const HeaderMap::Values& declared) {
  seen_.trailers = true;
  for (const auto& v : declared) {
    for (std::string_view piece : CommaPieces(v)) {
      if (piece.empty()) continue;
      std::string name = canonicalHeaderName(piece);
      if (!neverDeclared(name)) declaredTrailers_.push_back(std::move(name));
    }
  }
}

void AnswerFramer::renderSnapshot(const HeaderMap& fields, std::size_t fieldBytes) {
  // Room for the status line and for the fields the head adds, so that the head is made in
  // one piece of memory.
  if (head_.empty()) spare::takeString(head_, fieldBytes + 192);
  head_.reserve(fieldBytes + 192);
  appendStatusLine(head_, http11(), status_);
  forEachSortedField(fields, [&](const HeaderMap::Field& f) {
    // The "Trailer:" entries are no tokens, so they stay out of the head.
    if (!f.tokenName()) return;
    const std::size_t begin = head_.size();
    for (const auto& v : f.values) appendHeaderLine(head_, f.name, v);
    if (const Owned o = ownedOf(f.id); o != kOwned) noteOwnedLines(o, begin, head_.size());
  });
}

void AnswerFramer::noteOwnedLines(Owned which, std::size_t begin, std::size_t end) {
  const OwnedLines lines{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), which};
  if (ownedCount_ < ownedLines_.size()) {
    ownedLines_[ownedCount_++] = lines;
  } else {
    moreOwnedLines_.push_back(lines);
  }
}

// ---- The head ----------------------------------------------------------------------------

RequestBodyNeed AnswerFramer::planHead(std::span<const char> p, BlockKind kind,
                                       RequestBodyState body) {
  stage_ = Stage::Planned;
  const bool hasTE = !snapFirst_[kOwnTransferEncoding].empty();

  if (kind == BlockKind::Whole && !seen_.trailers && !hasTE && bodyAllowed() &&
      !snapshotHas(kOwnContentLength) && (!isHead() || !p.empty())) {
    contentLength_ = static_cast<std::int64_t>(p.size());
    addLength_ = p.size();
  }

  if (req_.wants10KeepAlive && !snapshotFirst(kOwnContentLength).empty() &&
      snapshotFirst(kOwnConnection) == "keep-alive") {
    closeAfter_ = false;
  }
  const bool hasCL = contentLength_ != -1;
  if (req_.wants10KeepAlive && (isHead() || hasCL || !bodyAllowed())) {
    if (!snapshotHas(kOwnConnection)) addConnection_ = "keep-alive";
  } else if (!http11() || req_.wantsClose) {
    closeAfter_ = true;
  }
  if (snapshotFirst(kOwnConnection) == "close") closeAfter_ = true;
  // The client may hold its body back until it sees "100 Continue": what it sends next may
  // be that body rather than a request.
  if (body == RequestBodyState::AwaitingContinue) closeAfter_ = true;

  return req_.contentLength != 0 && !closeAfter_ ? RequestBodyNeed::Drain
                                                 : RequestBodyNeed::Nothing;
}

FramedHead AnswerFramer::finishHead(std::span<const char> p, DrainOutcome drained,
                                    const Clock& clock) {
  stage_ = Stage::Finished;
  if (drained == DrainOutcome::Broken) closeAfter_ = true;
  if (drained == DrainOutcome::TooLong) {
    closeAfterLimit();
    removed_[kOwnConnection] = true;
    addConnection_ = "close";
  }
  FramedHead out;
  decideFraming(p, out.conflict);
  cutRemovedLines();
  appendAddedFields(clock);
  if (mode_ == BodyMode::Chunked && !p.empty()) {
    fmt::format_to(std::back_inserter(head_), "{:x}\r\n", p.size());
  }
  out.bytes = head_;
  out.mode = mode_;
  out.closeAfter = closeAfter_;
  return out;
}

// Which fields go, which are added, how the body is framed and whether the connection closes.
void AnswerFramer::decideFraming(std::span<const char> p,
                                 std::optional<LengthConflict>& conflict) {
  const std::string_view te = snapFirst_[kOwnTransferEncoding];
  const bool hasTE = !te.empty();
  bool hasCL = contentLength_ != -1;

  if (bodyAllowed()) {
    if (!snapshotHas(kOwnContentType) && !seen_.encoding && !hasTE && !p.empty()) {
      addType_ = detectContentType(p);
    }
  } else {
    if (status_ == 304) removed_[kOwnContentType] = true;
    removed_[kOwnContentLength] = true;
    removed_[kOwnTransferEncoding] = true;
  }

  if (hasCL && hasTE && te != "identity") {
    conflict = LengthConflict{te, contentLength_};
    removed_[kOwnContentLength] = true;
    addLength_.reset();
    contentLength_ = -1;
    hasCL = false;
  }

  if (isHead() || !bodyAllowed()) {
    mode_ = BodyMode::None;
    removed_[kOwnTransferEncoding] = true;
  } else if (hasCL) {
    mode_ = BodyMode::Length;
    removed_[kOwnTransferEncoding] = true;
  } else if (http11()) {
    if (te == "identity") {
      mode_ = BodyMode::UntilClose;
      closeAfter_ = true;
      removed_[kOwnTransferEncoding] = true;
    } else {
      mode_ = BodyMode::Chunked;
      if (te == "chunked") removed_[kOwnTransferEncoding] = true;
    }
  } else {
    mode_ = BodyMode::UntilClose;
    closeAfter_ = true;
    removed_[kOwnTransferEncoding] = true;
  }
  if (mode_ == BodyMode::Chunked) removed_[kOwnContentLength] = true;

  if (closeAfter_ && !valueHasToken(snapshotFirst(kOwnConnection), "close")) {
    removed_[kOwnConnection] = true;
    if (http11()) addConnection_ = "close";
  }
}

// The snapshot's lines without those of the removed fields, closed up in place.
void AnswerFramer::cutRemovedLines() {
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
}

// The fields the head adds, in their fixed order, and the empty line.
void AnswerFramer::appendAddedFields(const Clock& clock) {
  if (!seen_.date) {
    head_.append("Date: ");
    appendHttpDate(head_, clock.now());
    head_.append("\r\n");
  }
  if (addLength_) fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", *addLength_);
  if (!addType_.empty()) head_.append("Content-Type: ").append(addType_).append("\r\n");
  if (!addConnection_.empty()) head_.append("Connection: ").append(addConnection_).append("\r\n");
  if (mode_ == BodyMode::Chunked) head_.append("Transfer-Encoding: chunked\r\n");
  head_.append("\r\n");
}

// ---- The end of a chunked body -----------------------------------------------------------

void AnswerFramer::appendLastChunk(std::string& out, const HeaderMap& fields) const {
  HeaderMap t;
  for (const auto& f : fields) {
    std::string_view name = f.name;
    if (!name.starts_with(kTrailerPrefix)) continue;
    name.remove_prefix(kTrailerPrefix.size());
    for (const auto& v : f.values) t.addRaw(std::string(name), v);
  }
  for (const auto& name : declaredTrailers_) {
    if (const auto* vs = fields.values(name)) {
      for (const auto& v : *vs) t.add(name, v);
    }
  }
  out += "0\r\n";
  appendHeaderLines(out, t);
  out += "\r\n";
}

}  // namespace quorvia
