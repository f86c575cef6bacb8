/*
 * Finds where a request head ends in the bytes received so far, then turns the whole head into a
 * RequestHead or a reason to refuse it. HeadScanner keeps its place between calls and judges the
 * request line as soon as it is complete. parseRequestHead then splits the lines in place, parses
 * the target and fields, and settles host, connection reuse and body framing before the checks
 * with their own refusal texts. refusalBytes maps a refusal to a ready-made answer. Both stages
 * share splitRequestLine and parseTarget, so they agree on what a valid request line is.
 */
#include "listener/requestHead.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "http/decimal.h"
#include "http/byteClasses.h"
#include "http/chunked.h"
#include "http/commaPieces.h"

namespace quorvia {

namespace {

// Ends the head of each refusal below. No length is sent, so the client finds the end of the text
// by the connection closing, as "Connection: close" announces.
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

// The views point into the line that was split and must not outlive it.
struct RequestLine {
  std::string_view method, target, proto;
  int major = 0, minor = 0;
};

// The two common versions are matched whole; otherwise exactly one digit is accepted on each side
// of the dot. "HTTP/2.0" therefore passes here, which the preface check needs, while "HTTP/1.10"
// fails on its size.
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

// Splits at the first two spaces and leaves any further space in the version, where it fails: "GET
// /a b HTTP/1.1" gives the version "b HTTP/1.1".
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

// A target that is neither "*" nor a path must be an absolute URL, except for CONNECT, whose form
// is left to parseRequestTarget through its flag.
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

// Removes at most one "\n" and then one "\r", so lines ending in a bare "\n" are accepted too,
// while "a\r\r\n" keeps one "\r".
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

// pos_ skips bytes already searched, while lineStart_ keeps the start of an unfinished line. After
// "GET / HT", pos_ is 8 and lineStart_ is 0, so the next call searches from byte 8 but still
// judges the whole line.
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

// On a refusal `r` may be partly filled and must not be used. Later steps rely on earlier ones:
// framing fields are normalized before the length is read, and "Host" is removed only at the end.
std::optional<Refusal> parseRequestHead(std::string_view head, RequestHead& r) {
  // The lines, looked at in place; a usual head fits the array on the stack.
  constexpr std::size_t kStackLines = 64;
  std::array<std::string_view, kStackLines> stackLines;
  std::vector<std::string_view> heapLines;
  // One more than the number of "\n", because the last line may lack its own: "A\nB" needs two
  // slots.
  const auto lineCount = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) + 1;
  std::span<std::string_view> slots(stackLines);
  if (lineCount > kStackLines) {
    heapLines.resize(lineCount);
    slots = heapLines;
  }
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < head.size()) {
    auto lf = head.find('\n', start);
    // Without a final "\n" the last byte stands in for it, so the substr below reaches the end of
    // the head and the loop stops.
    if (lf == std::string_view::npos) lf = head.size() - 1;
    slots[n++] = stripLineEnd(head.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  if (n == 0) return Refusal::BadRequest;
  if (slots[n - 1].empty()) --n;  // the closing empty line
  if (n == 0) return Refusal::BadRequest;
  std::span<const std::string_view> lines(slots.data(), n);

  RequestLine rl;
  if (!splitRequestLine(lines[0], rl)) return Refusal::BadRequest;
  if (!parseTarget(rl.method, rl.target, r.url)) return Refusal::BadRequest;

  r.method.assign(rl.method);
  r.target.assign(rl.target);
  r.proto.assign(rl.proto);
  r.protoMajor = rl.major;
  r.protoMinor = rl.minor;

  if (!parseFieldLines(lines.subspan(1), r.header)) return Refusal::BadRequest;
  HeaderMap& h = r.header;

  // Copied now: later changes to the map may move its fields.
  std::size_t hostCount = 0;
  std::string hostValue;
  if (const auto* hosts = h.values("Host")) {
    hostCount = hosts->size();
    hostValue = hosts->front();
  }
  // Repeated Host fields are refused even when their values are equal.
  if (hostCount > 1) return Refusal::BadRequest;

  r.host = r.url.host;
  if (r.host.empty()) r.host = std::string(h.get("Host"));

  if (h.get("Pragma") == "no-cache" && !h.has("Cache-Control")) h.set("Cache-Control", "no-cache");

  // The preface must come without fields; with even one, the request falls through to the version
  // refusal below.
  r.preface = r.method == "PRI" && r.target == "*" && r.proto == "HTTP/2.0" && h.empty();
  bool hasClose = headerHasToken(h, "Connection", "close");
  if (r.protoMajor == 1 && r.protoMinor == 0) {
    r.wants10KeepAlive = headerHasToken(h, "Connection", "keep-alive");
    // HTTP/1.0 closes unless keep-alive was asked for, and "close" wins when both tokens are
    // present. From 1.1 on, the connection stays open unless "close" is given.
    r.close = hasClose || !r.wants10KeepAlive;
  } else {
    r.close = r.protoMajor < 1 || hasClose;
  }

  // Body framing.
  bool http11 = r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1);
  if (!http11) {
    h.del("Transfer-Encoding");
  } else if (const auto* te = h.values("Transfer-Encoding")) {
    // One field holding just "chunked", in any letter case, is accepted. "gzip, chunked" or a
    // repeated field is refused.
    if (te->size() != 1 || !equalsIgnoreCase((*te)[0], "chunked")) {
      return Refusal::NotImplemented;
    }
    h.del("Transfer-Encoding");
    r.chunked = true;
  }
  if (const auto* cls = h.values("Content-Length"); cls && cls->size() > 1) {
    // A copy, because h.set below replaces the values it is compared with. Repeats must match as
    // text: "5" and " 5 " become one "5", while "5" and "05" are refused.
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
  } else if (h.has("Content-Length")) {
    auto cl = trimBlanksTabs(h.get("Content-Length"));
    // A blank value is removed, as if the field had not been sent.
    if (cl.empty()) {
      h.del("Content-Length");
    } else if (!parseLength(cl, r.contentLength)) {
      return Refusal::BadRequest;
    }
  }

  if (r.chunked) {
    if (const auto* tr = h.values("Trailer")) {
      auto names = std::make_shared<HeaderMap>();
      for (const auto& v : *tr) {
        for (std::string_view piece : CommaPieces(v)) {
          if (piece.empty()) continue;
          std::string name = canonicalHeaderName(piece);
          // These fields decide how the message is framed, so they may not arrive after the body.
          // Comparing the canonical name catches other letter cases as well.
          if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") {
            return Refusal::BadRequest;
          }
          names->set(name, "");
        }
      }
      h.del("Trailer");
      if (!names->empty()) r.trailer = std::move(names);
    }
  }

  if (r.preface) {
    r.contentLength = -1;
    r.close = true;
  }

  // Checks that come with their own refusal texts, in this order.
  if (r.protoMajor != 1 && !r.preface) return Refusal::VersionNotSupported;
  // An empty Host field counts as present: it passes here, and the byte check below finds nothing
  // in it to reject.
  if (http11 && hostCount == 0 && !r.preface && r.method != "CONNECT") return Refusal::MissingHost;
  if (hostCount == 1) {
    for (char c : hostValue) {
      if (!isHostByte(static_cast<unsigned char>(c))) return Refusal::MalformedHost;
    }
  }
  // Runs after the Host checks, so a head with both a missing Host and a bad name is refused for
  // the missing Host.
  for (const auto& f : h) {
    if (!isToken(f.name)) return Refusal::InvalidHeaderName;
  }
  h.del("Host");
  return std::nullopt;
}

}  // namespace quorvia
