#include "codec/requestHeadParser.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/fieldLines.h"
#include "http/byteClasses.h"
#include "http/commaPieces.h"
#include "http/decimal.h"

namespace quorvia {

namespace {

#define QV_EH "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"

constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large" QV_EH "431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request" QV_EH "400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented" QV_EH "Unsupported transfer encoding";
constexpr std::string_view kVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" QV_EH
    "505 HTTP Version Not Supported: unsupported protocol version";
constexpr std::string_view kMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header" QV_EH
    "400 Bad Request: missing required Host header";
constexpr std::string_view kMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header" QV_EH
    "400 Bad Request: malformed Host header";
constexpr std::string_view kInvalidName =
    "HTTP/1.1 400 Bad Request: invalid header name" QV_EH "400 Bad Request: invalid header name";

#undef QV_EH

struct RequestLine {
  std::string_view method, target, proto;
  int major = 0, minor = 0;
};

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool splitRequestLine(std::string_view line, RequestLine& out) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.proto = line.substr(sp2 + 1);
  if (!isToken(out.method)) return false;
  return parseVersion(out.proto, out.major, out.minor);
}

Result<void> parseTarget(std::string_view method, std::string_view target, Url& out) {
  bool isConnect = method == "CONNECT";
  if (target.empty()) return Error("empty url");
  if (!isConnect && target != "*" && target.front() != '/') {
    if (auto r = parseRequestTarget(target, false, out); !r) return r;
    if (!out.isAbsolute()) return Error("invalid URI for request");
    return {};
  }
  return parseRequestTarget(target, isConnect, out);
}

std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Content-Length as the head gives it: decimal digits only, within 0..2^63-1.
bool parseLength(std::string_view s, std::int64_t& out) {
  auto n = parseDecimalLength(s);
  if (n) out = *n;
  return n.has_value();
}

// Room for the head's lines, looked at in place; a usual head fits the array on the stack.
struct LineSlots {
  static constexpr std::size_t kStackLines = 64;
  std::array<std::string_view, kStackLines> stack;
  std::vector<std::string_view> heap;
};

// The head's lines without their line ends and without the closing empty line; empty for a
// head that has no line at all. Split in one pass: a head of more lines than the stack holds
// goes on in the heap from there.
std::span<const std::string_view> splitHeadLines(std::string_view head, LineSlots& slots) {
  std::size_t n = 0;
  auto push = [&](std::string_view line) {
    if (n < LineSlots::kStackLines) {
      slots.stack[n++] = line;
      return;
    }
    if (slots.heap.empty()) slots.heap.assign(slots.stack.begin(), slots.stack.end());
    slots.heap.push_back(line);
    ++n;
  };
  std::size_t start = 0;
  while (start < head.size()) {
    auto lf = head.find('\n', start);
    if (lf == std::string_view::npos) lf = head.size() - 1;
    push(stripLineEnd(head.substr(start, lf + 1 - start)));
    start = lf + 1;
  }
  std::span<const std::string_view> out =
      n <= LineSlots::kStackLines ? std::span<const std::string_view>(slots.stack.data(), n)
                                  : std::span<const std::string_view>(slots.heap);
  if (n > 0 && out[n - 1].empty()) out = out.first(n - 1);
  return out;
}

// Method, target, URL and version from the request line; false for a malformed one.
bool takeRequestLine(std::string_view line, RequestHead& r) {
  RequestLine rl;
  if (!splitRequestLine(line, rl)) return false;
  if (!parseTarget(rl.method, rl.target, r.url)) return false;
  r.method.assign(rl.method);
  r.target.assign(rl.target);
  r.proto.assign(rl.proto);
  r.protoMajor = rl.major;
  r.protoMinor = rl.minor;
  return true;
}

// What the checks need to know of the "Host" fields. The value is judged now, while it is
// still looked at in place: the framing decisions change the map, which may move its fields.
struct HostField {
  std::size_t count = 0;
  bool onlyHostBytes = true;  // of the one value, when there is exactly one
};

// The request's host (an absolute-form target's, else the first "Host" value) and what the
// checks need of the "Host" fields.
HostField takeHost(RequestHead& r) {
  HostField host;
  const auto* hosts = r.header.values("Host");
  if (hosts) {
    host.count = hosts->size();
    if (host.count == 1) {
      const std::string_view v = hosts->front();
      host.onlyHostBytes = std::all_of(v.begin(), v.end(), [](char c) {
        return isHostByte(static_cast<unsigned char>(c));
      });
    }
  }
  if (!r.url.host.empty()) {
    r.host = r.url.host;
  } else if (hosts) {
    r.host.assign(hosts->front());
  }
  return host;
}

// "Pragma: no-cache" is the older spelling of "Cache-Control: no-cache" (RFC 9111, section
// 5.4): a head that has only the older one gets the newer one too.
void addCacheControlForPragma(HeaderMap& h) {
  if (h.get("Pragma") == "no-cache" && !h.has("Cache-Control")) h.set("Cache-Control", "no-cache");
}

// Whether the client wants the connection closed after this request: an HTTP/1.0 client keeps
// it only by asking, a later one gives it up only by asking.
void decideCloseWanted(RequestHead& r) {
  const bool hasClose = headerHasToken(r.header, "Connection", "close");
  if (r.protoMajor == 1 && r.protoMinor == 0) {
    r.wants10KeepAlive = headerHasToken(r.header, "Connection", "keep-alive");
    r.close = hasClose || !r.wants10KeepAlive;
  } else {
    r.close = r.protoMajor < 1 || hasClose;
  }
}

// "Transfer-Encoding": ignored before HTTP/1.1; from then on, one "chunked" field makes the
// body chunked and anything else is a coding we cannot undo.
std::optional<Refusal> decideTransferCoding(RequestHead& r, bool http11) {
  HeaderMap& h = r.header;
  if (!http11) {
    h.del("Transfer-Encoding");
    return std::nullopt;
  }
  const auto* te = h.values("Transfer-Encoding");
  if (!te) return std::nullopt;
  if (te->size() != 1 || !equalsIgnoreCase((*te)[0], "chunked")) return Refusal::NotImplemented;
  h.del("Transfer-Encoding");
  r.chunked = true;
  return std::nullopt;
}

// "Content-Length": several equal fields become one, different ones are refused; a chunked
// body drops it; otherwise it is the body's length, an empty value counting as none.
std::optional<Refusal> decideContentLength(RequestHead& r) {
  HeaderMap& h = r.header;
  if (const auto* cls = h.values("Content-Length"); cls && cls->size() > 1) {
    // Copied: setting the field replaces the values it is taken from. Several fields are rare.
    std::string first(trimBlanksTabs((*cls)[0]));
    for (std::size_t i = 1; i < cls->size(); ++i) {
      if (trimBlanksTabs((*cls)[i]) != first) return Refusal::BadRequest;
    }
    h.set("Content-Length", first);
  }
  if (r.chunked) {
    // Both framings at once is the shape of a smuggling attempt: the chunked coding is used,
    // and the connection is not trusted with another request (RFC 9112, section 6.3).
    if (h.has("Content-Length")) r.close = true;
    h.del("Content-Length");
    r.contentLength = -1;
    return std::nullopt;
  }
  if (!h.has("Content-Length")) return std::nullopt;
  const auto cl = trimBlanksTabs(h.get("Content-Length"));
  if (cl.empty()) {
    h.del("Content-Length");
  } else if (!parseLength(cl, r.contentLength)) {
    return Refusal::BadRequest;
  }
  return std::nullopt;
}

// The trailer names a chunked body declares in "Trailer", which then leaves the map; names
// that would change the framing after the fact are refused.
std::optional<Refusal> takeDeclaredTrailers(RequestHead& r) {
  HeaderMap& h = r.header;
  const auto* tr = h.values("Trailer");
  if (!tr) return std::nullopt;
  auto names = std::make_shared<HeaderMap>();
  for (const auto& v : *tr) {
    for (std::string_view piece : CommaPieces(v)) {
      if (piece.empty()) continue;
      std::string name = canonicalHeaderName(piece);
      if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") {
        return Refusal::BadRequest;
      }
      names->set(name, "");
    }
  }
  h.del("Trailer");
  if (!names->empty()) r.trailer = std::move(names);
  return std::nullopt;
}

// The checks whose refusals say why, in the order a client learns of them.
std::optional<Refusal> refusalWithReason(const RequestHead& r, bool http11, HostField host) {
  if (r.protoMajor != 1 && !r.preface) return Refusal::VersionNotSupported;
  if (http11 && host.count == 0 && !r.preface && r.method != "CONNECT") return Refusal::MissingHost;
  if (host.count == 1 && !host.onlyHostBytes) return Refusal::MalformedHost;
  for (const auto& f : r.header) {
    if (!f.tokenName()) return Refusal::InvalidHeaderName;
  }
  return std::nullopt;
}

}  // namespace

std::string_view refusalBytes(Refusal r) {
  switch (r) {
    case Refusal::TooLarge: return kTooLarge;
    case Refusal::BadRequest: return kBadRequest;
    case Refusal::NotImplemented: return kNotImplemented;
    case Refusal::VersionNotSupported: return kVersion;
    case Refusal::MissingHost: return kMissingHost;
    case Refusal::MalformedHost: return kMalformedHost;
    case Refusal::InvalidHeaderName: return kInvalidName;
  }
  return kBadRequest;
}

HeadScanner::State HeadScanner::scan(std::string_view buf) {
  while (pos_ < buf.size()) {
    auto lf = buf.find('\n', pos_);
    if (lf == std::string_view::npos) {
      pos_ = buf.size();
      return State::NeedMore;
    }
    std::string_view line = buf.substr(lineStart_, lf + 1 - lineStart_);
    pos_ = lineStart_ = lf + 1;
    if (firstLine_) {
      firstLine_ = false;
      // A request line can be judged alone; a bad one is refused without waiting for the rest.
      if (!validRequestLine(stripLineEnd(line))) return State::BadRequestLine;
      continue;
    }
    if (stripLineEnd(line).empty()) {
      end_ = lf + 1;
      return State::Complete;
    }
  }
  return State::NeedMore;
}

bool validRequestLine(std::string_view line) {
  RequestLine rl;
  if (!splitRequestLine(line, rl)) return false;
  // The usual target is judged without parsing it: the head's parse does that once.
  if (rl.method != "CONNECT" && plainOriginForm(rl.target)) return true;
  Url scratch;
  return parseTarget(rl.method, rl.target, scratch).ok();
}

std::variant<RequestHead, Refusal> parseRequestHead(std::string_view head) {
  RequestHead r;
  if (auto refused = parseRequestHead(head, r)) return *refused;
  return r;
}

std::optional<Refusal> parseRequestHead(std::string_view head, RequestHead& r) {
  LineSlots slots;
  const auto lines = splitHeadLines(head, slots);
  if (lines.empty() || !takeRequestLine(lines[0], r)) return Refusal::BadRequest;
  if (!parseFieldLines(lines.subspan(1), r.header)) return Refusal::BadRequest;

  const HostField host = takeHost(r);
  if (host.count > 1) return Refusal::BadRequest;
  addCacheControlForPragma(r.header);
  r.preface = r.method == "PRI" && r.target == "*" && r.proto == "HTTP/2.0" && r.header.empty();
  decideCloseWanted(r);

  const bool http11 = r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1);
  if (auto refused = decideTransferCoding(r, http11)) return refused;
  if (auto refused = decideContentLength(r)) return refused;
  if (r.chunked) {
    if (auto refused = takeDeclaredTrailers(r)) return refused;
  }
  if (r.preface) {
    r.contentLength = -1;
    r.close = true;
  }
  if (auto refused = refusalWithReason(r, http11, host)) return refused;
  r.header.del("Host");
  return std::nullopt;
}

}  // namespace quorvia
