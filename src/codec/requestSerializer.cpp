/*
 * Turns a request into HTTP/1.1 bytes, first the head, then the body piece by piece.
 * serializeRequestHead settles host, target and trailer names, which can fail, before it appends
 * anything, and returns the framing announced in the head. A RequestBodyFramer built with that
 * framing and the declared length then shapes the body to match. Its count of bytes read links the
 * calls: nextRead sizes the next read from it, frame advances it, and finish compares it with the
 * declared length or ends a chunked body through appendLastChunk.
 */
#include "codec/requestSerializer.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "codec/clientName.h"
#include "http/byteClasses.h"
#include "codec/chunked.h"
#include "http/headerLines.h"
#include "http/quote.h"

namespace quorvia {

namespace {

// RFC 6874: the zone of an IPv6 literal means something only on the sending host.
std::string removeZone(std::string host) {
  // Cuts from the last '%' up to the closing bracket and keeps a port: "[fe80::1%eth0]:80" becomes
  // "[fe80::1]:80". A value without a leading bracket comes back unchanged.
  if (!host.starts_with('[')) return host;
  const auto close = host.rfind(']');
  if (close == std::string::npos) return host;
  const auto pct = host.rfind('%', close);
  if (pct == std::string::npos) return host;
  return host.substr(0, pct) + host.substr(close);
}

// serializeRequestHead writes these fields itself and hands this test to appendHeaderLines, so
// that the request's map does not send them a second time.
bool isOwnFramingHeader(std::string_view name) {
  // Asked of every field a request sends: the five names differ in length, so the length
  // picks the one name to compare with.
  switch (name.size()) {
    case 4: return equalsIgnoreCase(name, "Host");
    case 7: return equalsIgnoreCase(name, "Trailer");
    case 10: return equalsIgnoreCase(name, "User-Agent");
    case 14: return equalsIgnoreCase(name, "Content-Length");
    case 17: return equalsIgnoreCase(name, "Transfer-Encoding");
    default: return false;
  }
}

bool methodSendsZeroLength(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

Result<std::string> requestTarget(const RequestHeadParts& req, std::string_view method,
                                  std::string_view host, TargetForm form) {
  std::string target;
  // A CONNECT without a path names an authority, as in "CONNECT example.com:443 HTTP/1.1"; one
  // with a path is written like the other methods.
  if (method == "CONNECT" && req.url.path.empty() && req.url.rawPath.empty()) {
    target = req.url.opaque.empty() ? std::string(host) : req.url.opaque;
  } else {
    target = req.url.escapedPath();
    if (target.empty()) target = "/";
    if (!req.url.rawQuery.empty()) target.append("?").append(req.url.rawQuery);
    if (form == TargetForm::Absolute) {
      target = std::string(req.url.scheme).append("://").append(host).append(target);
    }
  }
  // Checked on the finished text, so the query is covered too: a CR or LF here would end the
  // request line early. The unsigned type keeps bytes from 0x80 up from comparing as negative.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in request target");
  }
  return target;
}

// The announced trailer names in canonical spelling, sorted.
Result<std::vector<std::string>> trailerNames(const HeaderMap* trailer) {
  std::vector<std::string> names;
  if (!trailer) return names;
  for (const auto& f : *trailer) {
    std::string k = canonicalHeaderName(f.name);
    if (k == "Transfer-Encoding" || k == "Trailer" || k == "Content-Length") {
      return Error("invalid Trailer key " + quote(k));
    }
    names.push_back(std::move(k));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void appendFramingLines(std::string& out, RequestBodyFraming framing, std::string_view method,
                        std::int64_t contentLength) {
  switch (framing) {
    case RequestBodyFraming::Length:
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", contentLength);
      break;
    case RequestBodyFraming::Chunked:
      out.append("Transfer-Encoding: chunked\r\n");
      break;
    case RequestBodyFraming::Unframed:
      break;
    case RequestBodyFraming::None:
      // A GET without a body gets no length line. The method is matched exactly, so "post" gets
      // none either.
      if (methodSendsZeroLength(method)) out.append("Content-Length: 0\r\n");
      break;
  }
}

}  // namespace

std::string requestHostValue(std::string_view hostIn, std::string_view urlHost, bool* valid) {
  std::string host(hostIn.empty() ? urlHost : hostIn);
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // A failed conversion leaves the non-ASCII bytes in place, and the byte check below
    // empties the value.
    if (auto r = idnaToAscii(host); r) host = std::move(*r);
  }
  const bool ok = std::all_of(host.begin(), host.end(),
                              [](char c) { return isHostByte(static_cast<unsigned char>(c)); });
  if (valid) *valid = ok;
  if (!ok) return {};
  return removeZone(std::move(host));
}

RequestBodyFraming requestBodyFraming(std::string_view method, bool hasBody,
                                      std::int64_t contentLength) {
  // A known zero length is None even when a stream exists, and without a body the length is
  // ignored. What passes both tests below is negative, that is, unknown.
  if (!hasBody || contentLength == 0) return RequestBodyFraming::None;
  if (contentLength > 0) return RequestBodyFraming::Length;
  return method == "CONNECT" ? RequestBodyFraming::Unframed : RequestBodyFraming::Chunked;
}

Result<RequestBodyFraming> serializeRequestHead(std::string& out, const RequestHeadParts& req,
                                                const RequestHeadExtras& extras) {
  bool hostOk = true;
  const std::string host = requestHostValue(req.host, req.url.host, &hostOk);
  if (!hostOk && extras.form == TargetForm::Absolute) return Error("http: invalid Host header");
  const std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  auto target = requestTarget(req, method, host, extras.form);
  if (!target) return target.error();
  auto trailers = trailerNames(req.trailer);
  if (!trailers) return trailers.error();

  out.append(method).append(" ").append(*target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");

  std::string_view agent = kDefaultUserAgent;
  // A User-Agent that is present but empty suppresses the line; the default is used when the field
  // is absent.
  if (req.header.has("User-Agent")) agent = req.header.get("User-Agent");
  if (!agent.empty()) appendHeaderLine(out, "User-Agent", agent);

  // The request's own Connection field goes out with the other map fields below, so a "close" in
  // it is not repeated here.
  if (req.close && !headerHasToken(req.header, "Connection", "close")) {
    out.append("Connection: close\r\n");
  }

  const RequestBodyFraming framing = requestBodyFraming(method, req.hasBody, req.contentLength);
  appendFramingLines(out, framing, method, req.contentLength);

  if (!trailers->empty()) {
    out.append("Trailer: ");
    for (std::size_t i = 0; i < trailers->size(); ++i) {
      if (i) out.push_back(',');
      out.append((*trailers)[i]);
    }
    out.append("\r\n");
  }

  appendHeaderLines(out, req.header, isOwnFramingHeader);
  if (!extras.acceptEncoding.empty()) appendHeaderLine(out, "Accept-Encoding", extras.acceptEncoding);
  if (!extras.proxyAuthorization.empty()) {
    appendHeaderLine(out, "Proxy-Authorization", extras.proxyAuthorization);
  }
  out.append("\r\n");
  return framing;
}

RequestBodyFramer::RequestBodyFramer(RequestBodyFraming framing, std::int64_t declared)
    : framing_(framing), declared_(declared) {}

std::size_t RequestBodyFramer::nextRead(std::size_t room) const {
  // With 10 declared and 8 seen, a room of 4096 gives 2; at 10 seen it gives 4096, so that surplus
  // bytes are still read and counted.
  if (framing_ != RequestBodyFraming::Length || seen_ >= declared_) return room;
  return static_cast<std::size_t>(std::min<std::int64_t>(declared_ - seen_, static_cast<std::int64_t>(room)));
}

RequestBodyFramer::Piece RequestBodyFramer::frame(std::span<const char> piece) {
  Piece p;
  switch (framing_) {
    case RequestBodyFraming::Length: {
      // With 10 declared, 8 seen and a piece of 5, left is 2 and two bytes go out. Past the end
      // the difference is negative; without the clamp its cast to size_t would ask first() for a
      // huge count.
      const std::int64_t left = std::max<std::int64_t>(declared_ - seen_, 0);
      p.data = piece.first(static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size()))));
      break;
    }
    case RequestBodyFraming::Chunked:
      if (piece.empty()) break;
      sizeLine_.clear();
      ChunkedEncoder::chunkHead(sizeLine_, piece.size());
      // A view into the member: the framer must stay in place until the piece has been written.
      p.before = sizeLine_;
      p.data = piece;
      p.after = ChunkedEncoder::chunkEnd();
      p.flush = true;
      break;
    case RequestBodyFraming::Unframed:
      p.data = piece;
      p.flush = true;
      break;
    case RequestBodyFraming::None:
      break;
  }
  // Counts the whole piece, including what was cut off: in the example above finish sees 13
  // against 10 and fails.
  seen_ += static_cast<std::int64_t>(piece.size());
  return p;
}

Result<void> RequestBodyFramer::finish(std::string& out, const HeaderMap* announced,
                                       const HeaderMap* received) const {
  if (framing_ == RequestBodyFraming::Length && seen_ != declared_) {
    return Error(fmt::format("http: ContentLength={} with Body length {}", declared_, seen_));
  }
  // A second call would append a second last chunk. Unframed and None bodies add nothing here.
  if (framing_ == RequestBodyFraming::Chunked) appendLastChunk(out, announced, received);
  return {};
}

void appendLastChunk(std::string& out, const HeaderMap* announced, const HeaderMap* received) {
  if (!announced) {
    ChunkedEncoder::lastChunk(out, nullptr);
    return;
  }
  auto nonEmpty = [](const HeaderMap::Values* vals) {
    std::vector<std::string_view> kept;
    if (vals) {
      for (const auto& v : *vals) {
        if (!v.empty()) kept.push_back(v);
      }
    }
    return kept;
  };
  HeaderMap fields;
  for (const auto& f : *announced) {
    auto vals = nonEmpty(&f.values);
    // For "X-Sum" announced with "" and received with "abc", "abc" is sent; had the announced
    // value been "x", the received one would not be consulted.
    if (vals.empty() && received) vals = nonEmpty(received->values(f.name));
    if (!vals.empty()) fields.setValues(f.name, vals);
  }
  ChunkedEncoder::lastChunk(out, &fields);
}

}  // namespace quorvia
