#include "upstream/wire/answerHead.h"

#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/recycled.h"
#include "http/decimal.h"
#include "http/byteClasses.h"
#include "http/chunked.h"
#include "http/commaPieces.h"
#include "http/quote.h"

namespace quorvia {

namespace {

struct RawHead {
  int code = 0;
  std::string reason;
  std::string proto;
  int major = 1;
  int minor = 1;
  bool reasonGiven = false;
  HeaderMap header;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// `lines` holds the status line and the header lines, without line ends and without the
// closing empty line.
Result<RawHead> parseRawHead(std::span<const std::string_view> lines) {
  RawHead h;
  if (lines.empty()) return Error::unexpectedEof();
  std::string_view status = lines[0];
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
  h.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (sp2 != std::string_view::npos) {
    h.reason = std::string(rest.substr(sp2 + 1));
    h.reasonGiven = true;
  }
  if (!parseVersion(proto, h.major, h.minor)) return Error("malformed HTTP version " + quote(proto));
  h.proto = std::string(proto);

  if (auto r = parseFieldLines(lines.subspan(1), h.header); !r) return r.error();

  // RFC 9111 section 5.4: an HTTP/1.0 cache directive that a 1.1 cache must honour too.
  if (const auto* p = h.header.values("Pragma");
      p && p->front() == "no-cache" && !h.header.has("Cache-Control")) {
    h.header.set("Cache-Control", "no-cache");
  }
  return h;
}

Result<std::int64_t> parseLength(std::string_view v) {
  // Decimal digits only, 0 to 2^63-1.
  auto n = parseDecimalLength(v);
  if (!n) return Error("bad Content-Length " + quote(v));
  return *n;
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

Result<AnswerHead> frameAnswer(RawHead&& raw, std::string_view method) {
  AnswerHead out;
  Answer& a = out.answer;
  a.status = raw.code;
  a.reason = std::move(raw.reason);
  a.proto = std::move(raw.proto);
  a.protoMajor = raw.major;
  a.protoMinor = raw.minor;
  out.reasonGiven = raw.reasonGiven;
  a.header = std::move(raw.header);
  HeaderMap& h = a.header;

  const bool atLeast11 = a.protoMajor > 1 || (a.protoMajor == 1 && a.protoMinor >= 1);

  // Only one coding is spoken: a single "chunked". Anything else could desynchronise us and
  // the server on where the body ends.
  bool chunked = false;
  if (const auto* te = h.values("Transfer-Encoding")) {
    // Views into the map's bytes outlive the field: removing it frees no text.
    const std::vector<std::string_view> raw(te->begin(), te->end());
    h.del("Transfer-Encoding");
    if (atLeast11) {
      if (raw.size() != 1) return Error("too many transfer encodings: " + quoteList(raw));
      if (!equalsIgnoreCase(trimBlanksTabs(raw[0]), "chunked")) {
        return Error("unsupported transfer encoding: " + quote(raw[0]));
      }
      h.del("Content-Length");
      chunked = true;
    }
  }

  if (const auto* cl = h.values("Content-Length"); cl && cl->size() > 1) {
    const std::string first(trimBlanksTabs(cl->front()));
    for (std::size_t i = 1; i < cl->size(); ++i) {
      if (trimBlanksTabs((*cl)[i]) != first) {
        return Error("http: message cannot contain multiple Content-Length headers; got " +
                     quoteList(*cl));
      }
    }
    h.set("Content-Length", first);
  }

  const bool isHead = method == "HEAD";
  const bool noBody = isHead || a.status / 100 == 1 || a.status == 204 || a.status == 304;
  if (noBody) {
    out.framing = BodyFraming::None;
    a.contentLength = 0;
    if (isHead) {
      a.contentLength = -1;
      if (const auto* cl = h.values("Content-Length")) {
        std::string_view v = trimBlanksTabs(cl->front());
        if (!v.empty()) {
          auto n = parseLength(v);
          if (!n) return n.error();
          a.contentLength = *n;
        }
      }
    }
  } else if (chunked) {
    out.framing = BodyFraming::Chunked;
    a.contentLength = -1;
  } else if (const auto* cl = h.values("Content-Length"); cl && !trimBlanksTabs(cl->front()).empty()) {
    auto n = parseLength(trimBlanksTabs(cl->front()));
    if (!n) return n.error();
    out.framing = BodyFraming::Length;
    out.bodyLength = *n;
    a.contentLength = *n;
  } else {
    h.del("Content-Length");
    out.framing = BodyFraming::UntilClose;
    a.contentLength = -1;
  }

  if (const auto* tr = h.values("Trailer"); tr && chunked) {
    const std::vector<std::string_view> raw(tr->begin(), tr->end());
    h.del("Trailer");
    auto names = std::make_shared<HeaderMap>();
    for (const auto& v : raw) {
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
    if (!names->empty()) a.trailer = std::move(names);
  }

  const bool hasClose = headerHasToken(h, "Connection", "close");
  if (a.protoMajor < 1) {
    out.close = true;
  } else if (a.protoMajor == 1 && a.protoMinor == 0) {
    out.close = hasClose || !headerHasToken(h, "Connection", "keep-alive");
  } else {
    out.close = hasClose;
    if (hasClose && connectionSaysOnlyClose(h)) h.del("Connection");
  }
  if (out.framing == BodyFraming::UntilClose) out.close = true;
  return out;
}

Error headReadError(const Error& e, const BufferedReader& r, bool firstByte, std::int64_t budget) {
  if (r.readLimitExceeded() && e.text() == BufferedReader::kReadLimitExceeded) {
    return Error(fmt::format("{}server response headers exceeded {} bytes; aborted", kClientPrefix,
                             budget));
  }
  if (firstByte && e.is(ErrorKind::Eof)) return Error::unexpectedEof();
  return e;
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

// Room for the lines of a usual head at once, so that collecting them does not grow by doubling.
constexpr std::size_t kTypicalHeadLines = 16;

namespace {

// The lines of one head, as views into the reader's buffer; from recycled storage.
using HeadLines = std::vector<std::string_view, Recycled<std::string_view>>;

// Splits off the lines of one head the way the line reader does (LF ends a line, a CR before
// it is dropped): up to the empty line, or just the first line when that is empty. Returns
// how many bytes of `in` the head took, or 0 when its end is not in `in`.
std::size_t splitHeadLines(std::string_view in, HeadLines& lines) {
  lines.clear();
  std::size_t pos = 0;
  for (;;) {
    const auto nl = in.find('\n', pos);
    if (nl == std::string_view::npos) return 0;
    std::string_view l = in.substr(pos, nl - pos);
    pos = nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty() && !lines.empty()) return pos;
    lines.push_back(l);
    if (lines.size() == 1 && l.empty()) return pos;
  }
}

}  // namespace

Result<AnswerHead> parseAnswerHead(std::string_view head, std::string_view method) {
  std::vector<std::string_view> lines;
  lines.reserve(kTypicalHeadLines);
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view l = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (l.empty()) break;
  }
  if (lines.empty()) return Error::unexpectedEof();
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  auto raw = parseRawHead(lines);
  if (!raw) return raw.error();
  return frameAnswer(std::move(*raw), method);
}

asio::awaitable<Result<AnswerHead>> readAnswerHead(BufferedReader& r, const HeadReadOptions& opt,
                                                   HeadReadStatus* status) {
  HeadReadStatus local;
  HeadReadStatus& st = status ? *status : local;
  const std::int64_t budget = opt.limits.maxHeadBytes;
  const std::string_view method = opt.method.empty() ? std::string_view("GET") : opt.method;
  HeadLines views;
  views.reserve(kTypicalHeadLines);
  std::vector<std::string> lines;  // a head that arrives in pieces

  for (;;) {
    r.setReadLimit(budget > 0 ? budget : -1);
    if (auto p = co_await r.peek(1); !p) co_return headReadError(p.error(), r, st.firstByte, budget);
    st.firstByte = true;

    // Nearly every head arrives whole: it is parsed where it lies in the buffer.
    auto avail = r.buffered();
    const std::size_t taken = splitHeadLines(std::string_view(avail.data(), avail.size()), views);
    if (taken > 0) {
      r.consume(taken);
    } else {
      lines.clear();
      for (;;) {
        auto line = co_await r.readLine();
        if (!line) co_return headReadError(line.error(), r, true, budget);
        // The first line is the status line even when empty (and then malformed).
        if (line->empty() && !lines.empty()) break;
        lines.emplace_back(*line);
        if (lines.size() == 1 && lines[0].empty()) break;
      }
      views.assign(lines.begin(), lines.end());
    }

    // The views stay valid up to the next read from the reader; parsing copies what it keeps.
    auto raw = parseRawHead(views);
    if (!raw) co_return raw.error();

    const int code = raw->code;
    if (code == 100 && opt.continueGate) opt.continueGate->release(ContinueVerdict::SendBody);
    if (opt.interimAnswers && code >= 100 && code <= 199 && code != 101) {
      if (++st.interimCount > opt.limits.maxInterim) {
        co_return Error(fmt::format("{}too many 1xx informational responses", kClientPrefix));
      }
      if (opt.interim && *opt.interim) {
        if (auto cr = co_await (*opt.interim)(code, raw->header); !cr) co_return cr.error();
      }
      continue;
    }
    if (opt.continueGate) opt.continueGate->release(ContinueVerdict::FinalAnswer);
    r.setReadLimit(-1);
    co_return frameAnswer(std::move(*raw), method);
  }
}

}  // namespace quorvia
