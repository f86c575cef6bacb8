#include "codec/answerHeadParser.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "codec/clientName.h"
#include "http/byteClasses.h"
#include "codec/fieldLines.h"
#include "http/commaPieces.h"
#include "http/decimal.h"
#include "http/quote.h"

namespace quorvia {

namespace {

// Room for the lines of a usual head at once, so that collecting them does not grow by doubling.
constexpr std::size_t kTypicalHeadLines = 16;

constexpr std::size_t kNoEnd = std::string_view::npos;

// Looks for the end of a head in `text` from `from` on, the line being read having begun at
// `lineStart` (which it moves along), and collects each line it passes, its line end removed,
// into `lines`: the head is split into lines once, as its end is looked for. LF ends a line, a
// CR before it is dropped; the first empty line ends the head, also when it is the first line
// (an empty status line, malformed), which is then the one line collected. Returns the offset
// just past that line's LF, or kNoEnd. Each byte is looked at once however the head arrives.
template <class Lines>
std::size_t findHeadEnd(std::string_view text, std::size_t from, std::size_t& lineStart, Lines& lines) {
  while (from < text.size()) {
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
    if (!nl) return kNoEnd;
    const std::size_t at = static_cast<const char*>(nl) - text.data();
    std::string_view line = text.substr(lineStart, at - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart = at + 1;
    from = at + 1;
    if (line.empty()) {
      if (lines.empty()) lines.push_back(line);
      return at + 1;
    }
    lines.push_back(line);
  }
  return kNoEnd;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

Result<void> parseStatusLine(std::string_view status, ParsedAnswerHead& h) {
  const auto sp = status.find(' ');
  if (sp == std::string_view::npos) return Error("malformed HTTP response " + quote(status));
  std::string_view proto = status.substr(0, sp);
  std::string_view rest = status.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) {
    return Error("malformed HTTP status code " + quote(code));
  }
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (sp2 != std::string_view::npos) {
    h.reason = std::string(rest.substr(sp2 + 1));
    h.reasonGiven = true;
  }
  if (!parseVersion(proto, h.protoMajor, h.protoMinor)) {
    return Error("malformed HTTP version " + quote(proto));
  }
  h.proto = std::string(proto);
  return {};
}

Result<std::int64_t> parseLength(std::string_view v) {
  // Decimal digits only, 0 to 2^63-1.
  auto n = parseDecimalLength(v);
  if (!n) return Error("bad Content-Length " + quote(v));
  return *n;
}

// Only one coding is spoken: a single "chunked". Anything else could desynchronise us and the
// server on where the body ends. Returns whether the body is chunked.
Result<bool> takeTransferCoding(HeaderMap& h, bool atLeast11) {
  const auto* te = h.values("Transfer-Encoding");
  if (!te) return false;
  bool chunked = false;
  if (atLeast11) {
    if (te->size() != 1) return Error("too many transfer encodings: " + quoteList(*te));
    if (!equalsIgnoreCase(trimBlanksTabs(te->front()), "chunked")) {
      return Error("unsupported transfer encoding: " + quote(te->front()));
    }
    chunked = true;
  }
  h.del("Transfer-Encoding");
  if (chunked) h.del("Content-Length");
  return chunked;
}

Result<void> mergeContentLengths(HeaderMap& h) {
  const auto* cl = h.values("Content-Length");
  if (!cl || cl->size() < 2) return {};
  const std::string first(trimBlanksTabs(cl->front()));
  for (std::size_t i = 1; i < cl->size(); ++i) {
    if (trimBlanksTabs((*cl)[i]) != first) {
      return Error("http: message cannot contain multiple Content-Length headers; got " +
                   quoteList(*cl));
    }
  }
  h.set("Content-Length", first);
  return {};
}

Result<void> decideFraming(ParsedAnswerHead& h, std::string_view method, bool chunked) {
  const bool isHead = method == "HEAD";
  const auto* cl = h.header.values("Content-Length");
  const std::string_view length = cl ? trimBlanksTabs(cl->front()) : std::string_view();
  if (isHead || h.status / 100 == 1 || h.status == 204 || h.status == 304) {
    h.framing = BodyFraming::None;
    h.contentLength = 0;
    if (isHead) {
      h.contentLength = -1;
      if (!length.empty()) {
        auto n = parseLength(length);
        if (!n) return n.error();
        h.contentLength = *n;
      }
    }
  } else if (chunked) {
    h.framing = BodyFraming::Chunked;
    h.contentLength = -1;
  } else if (!length.empty()) {
    auto n = parseLength(length);
    if (!n) return n.error();
    h.framing = BodyFraming::Length;
    h.bodyLength = *n;
    h.contentLength = *n;
  } else {
    h.header.del("Content-Length");
    h.framing = BodyFraming::UntilClose;
    h.contentLength = -1;
  }
  return {};
}

// The names a chunked answer announces in "Trailer" become its trailer map.
Result<void> takeTrailerNames(ParsedAnswerHead& h) {
  const auto* tr = h.header.values("Trailer");
  if (!tr) return {};
  auto names = std::make_shared<HeaderMap>();
  for (const auto& v : *tr) {
    for (std::string_view tok : CommaPieces(v)) {
      if (tok.empty()) continue;
      std::string key = canonicalHeaderName(tok);
      if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
        return Error("bad trailer key " + quote(key));
      }
      // Announced, not yet received: an empty placeholder until the body ends.
      if (!names->has(key)) names->addRaw(key, "");
    }
  }
  h.header.del("Trailer");
  if (!names->empty()) h.trailer = std::move(names);
  return {};
}

// True when every token that "Connection" holds is "close": removing the header then loses no
// hop-by-hop header names.
bool connectionSaysOnlyClose(const HeaderMap& h) {
  const auto* vals = h.values("Connection");
  if (!vals) return false;
  for (const auto& v : *vals) {
    for (std::string_view tok : CommaPieces(v)) {
      if (!tok.empty() && !equalsIgnoreCase(tok, "close")) return false;
    }
  }
  return true;
}

void decideClose(ParsedAnswerHead& h) {
  const bool hasClose = headerHasToken(h.header, "Connection", "close");
  if (h.protoMajor < 1) {
    h.close = true;
  } else if (h.protoMajor == 1 && h.protoMinor == 0) {
    h.close = hasClose || !headerHasToken(h.header, "Connection", "keep-alive");
  } else {
    h.close = hasClose;
    if (hasClose && connectionSaysOnlyClose(h.header)) h.header.del("Connection");
  }
  if (h.framing == BodyFraming::UntilClose) h.close = true;
}

Result<void> frameAnswer(ParsedAnswerHead& h, std::string_view method) {
  const bool atLeast11 = h.protoMajor > 1 || (h.protoMajor == 1 && h.protoMinor >= 1);
  auto chunked = takeTransferCoding(h.header, atLeast11);
  if (!chunked) return chunked.error();
  if (auto r = mergeContentLengths(h.header); !r) return r;
  if (auto r = decideFraming(h, method, *chunked); !r) return r;
  if (*chunked) {
    if (auto r = takeTrailerNames(h); !r) return r;
  }
  decideClose(h);
  return {};
}

}  // namespace

std::string quoteList(std::span<const std::string_view> values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s.push_back(' ');
    s.append(quote(values[i]));
  }
  s.push_back(']');
  return s;
}

AnswerHeadParser::AnswerHeadParser(AnswerHeadRules rules) : rules_(rules) {
  if (rules_.method.empty()) rules_.method = "GET";
}

Error AnswerHeadParser::overBudget() const {
  return Error(fmt::format("{}server response headers exceeded {} bytes; aborted", kClientPrefix,
                           rules_.maxHeadBytes));
}

Result<AnswerHeadParser::Step> AnswerHeadParser::parse(std::string_view in) {
  if (in.empty()) return Step{};
  sawByte_ = true;
  if (!gathered_.empty()) return parseGathered(in);

  // Nearly every head arrives whole: it is parsed where it lies.
  const std::uint64_t budget = static_cast<std::uint64_t>(std::max<std::int64_t>(rules_.maxHeadBytes, 0));
  const std::string_view window = budget > 0 ? in.substr(0, std::min<std::uint64_t>(budget, in.size())) : in;
  if (lines_.capacity() == 0) lines_.reserve(kTypicalHeadLines);
  lines_.clear();
  std::size_t lineStart = 0;
  const std::size_t end = findHeadEnd(window, 0, lineStart, lines_);
  if (end == kNoEnd) {
    if (budget > 0 && window.size() == budget) return overBudget();
    gathered_.assign(window);
    moveLines(window.data(), gathered_.data());
    lineStart_ = lineStart;
    return Step{HeadVerdict::NeedMore, in.size()};
  }
  if (auto r = finishHead(); !r) return r.error();
  return Step{HeadVerdict::Head, end};
}

void AnswerHeadParser::moveLines(const char* from, const char* to) {
  for (auto& l : lines_) l = std::string_view(to + (l.data() - from), l.size());
}

Result<AnswerHeadParser::Step> AnswerHeadParser::parseGathered(std::string_view in) {
  const std::size_t before = gathered_.size();
  const std::uint64_t budget = static_cast<std::uint64_t>(std::max<std::int64_t>(rules_.maxHeadBytes, 0));
  if (budget > 0) in = in.substr(0, std::min<std::uint64_t>(budget - before, in.size()));
  if (before + in.size() > gathered_.capacity()) {
    // The lines collected so far are views into the gathered bytes: they move with them, to a
    // buffer grown by doubling.
    std::string grown;
    grown.reserve(std::max(before + in.size(), 2 * gathered_.capacity()));
    grown.assign(gathered_);
    moveLines(gathered_.data(), grown.data());
    gathered_.swap(grown);
  }
  gathered_.append(in);
  const std::size_t end = findHeadEnd(gathered_, before, lineStart_, lines_);
  if (end == kNoEnd) {
    if (budget > 0 && gathered_.size() == budget) return overBudget();
    return Step{HeadVerdict::NeedMore, in.size()};
  }
  auto r = finishHead();
  // The next head starts afresh, where it lies.
  gathered_.clear();
  if (!r) return r.error();
  return Step{HeadVerdict::Head, end - before};
}

Result<void> AnswerHeadParser::finishHead() {
  head_ = ParsedAnswerHead();
  ParsedAnswerHead& h = head_;
  if (auto r = parseStatusLine(lines_[0], h); !r) return r;
  if (auto r = parseFieldLines(std::span<const std::string_view>(lines_).subspan(1), h.header); !r) {
    return r;
  }
  // RFC 9111 section 5.4: an HTTP/1.0 cache directive that a 1.1 cache must honour too.
  if (const auto* p = h.header.values("Pragma");
      p && p->front() == "no-cache" && !h.header.has("Cache-Control")) {
    h.header.set("Cache-Control", "no-cache");
  }

  if (rules_.interimAnswers && h.status / 100 == 1 && h.status != 101) {
    if (++interim_ > rules_.maxInterim) {
      return Error(fmt::format("{}too many 1xx informational responses", kClientPrefix));
    }
    h.kind = HeadKind::Interim;
    return {};
  }
  h.kind = h.status == 101 ? HeadKind::Switching : HeadKind::Final;
  return frameAnswer(h, rules_.method);
}

}  // namespace quorvia
