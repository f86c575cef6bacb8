#include "upstream/wire/requestWriter.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "http/byteClasses.h"
#include "http/chunked.h"
#include "http/headerLines.h"
#include "http/quote.h"
#include "http/url.h"

namespace quorvia {

namespace {

// RFC 6874: the zone of an IPv6 literal means something only on the sending host.
std::string removeZone(std::string host) {
  if (!host.starts_with('[')) return host;
  const auto close = host.rfind(']');
  if (close == std::string::npos) return host;
  const auto pct = host.rfind('%', close);
  if (pct == std::string::npos) return host;
  return host.substr(0, pct) + host.substr(close);
}

bool isOwnFramingHeader(std::string_view name) {
  for (std::string_view own : {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (equalsIgnoreCase(name, own)) return true;
  }
  return false;
}

bool methodSendsZeroLength(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

Error clientBodyError(const Error& e) { return Error(e.text(), ErrorKind::ClientBodyRead); }

// The trailer fields to send after a chunked upload: the announced names, each with the
// values the request's trailer map holds for it, or else the values the client sent for it
// with its body. Empty values are placeholders of names still waiting for their values; a
// name that ends up with none is not sent. Fields the client sent without announcing them
// are not passed on.
const HeaderMap* uploadTrailers(const OutgoingRequest& req, HeaderMap& scratch) {
  if (!req.trailer) return nullptr;
  const HeaderMap* received = req.body ? req.body->trailers() : nullptr;
  auto nonEmpty = [](const HeaderMap::Values* vals) {
    std::vector<std::string_view> out;
    if (vals) {
      for (const auto& v : *vals) {
        if (!v.empty()) out.push_back(v);
      }
    }
    return out;
  };
  for (const auto& f : *req.trailer) {
    auto vals = nonEmpty(&f.values);
    if (vals.empty() && received) vals = nonEmpty(received->values(f.name));
    if (!vals.empty()) scratch.setValues(f.name, vals);
  }
  return &scratch;
}

}  // namespace

std::string requestHostValue(const OutgoingRequest& req, bool* valid) {
  std::string host = req.host.empty() ? req.url.host : req.host;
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

bool wantsTransparentGzip(const OutgoingRequest& req) {
  return req.header.get("Accept-Encoding").empty() && req.header.get("Range").empty() &&
         req.method != "HEAD";
}

Result<void> appendRequestHead(std::string& out, const OutgoingRequest& req,
                               const RequestWriteOptions& opt) {
  // Every check comes before the first byte is appended.
  bool hostOk = true;
  std::string host = requestHostValue(req, &hostOk);
  if (!hostOk && opt.form == TargetForm::Absolute) return Error("http: invalid Host header");

  const std::string method = req.method.empty() ? "GET" : req.method;
  std::string target;
  if (method == "CONNECT" && req.url.path.empty() && req.url.rawPath.empty()) {
    target = req.url.opaque.empty() ? host : req.url.opaque;
  } else {
    target = req.url.escapedPath();
    if (target.empty()) target = "/";
    if (!req.url.rawQuery.empty()) target.append("?").append(req.url.rawQuery);
    if (opt.form == TargetForm::Absolute) target = req.url.scheme + "://" + host + target;
  }
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in request target");
  }

  std::vector<std::string> trailerNames;
  if (req.trailer) {
    for (const auto& f : *req.trailer) {
      std::string k = canonicalHeaderName(f.name);
      if (k == "Transfer-Encoding" || k == "Trailer" || k == "Content-Length") {
        return Error("invalid Trailer key " + quote(k));
      }
      trailerNames.push_back(std::move(k));
    }
    std::sort(trailerNames.begin(), trailerNames.end());
  }

  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");

  std::string_view agent = kDefaultUserAgent;
  if (req.header.has("User-Agent")) agent = req.header.get("User-Agent");
  if (!agent.empty()) appendHeaderLine(out, "User-Agent", agent);

  if (req.close && !headerHasToken(req.header, "Connection", "close")) {
    out.append("Connection: close\r\n");
  }

  const bool hasBody = req.body && req.contentLength != 0;
  if (hasBody && req.contentLength > 0) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", req.contentLength);
  } else if (hasBody && req.contentLength < 0) {
    if (method != "CONNECT") out.append("Transfer-Encoding: chunked\r\n");
  } else if (methodSendsZeroLength(method)) {
    out.append("Content-Length: 0\r\n");
  }

  if (!trailerNames.empty()) {
    out.append("Trailer: ");
    for (std::size_t i = 0; i < trailerNames.size(); ++i) {
      if (i) out.push_back(',');
      out.append(trailerNames[i]);
    }
    out.append("\r\n");
  }

  appendHeaderLines(out, req.header, isOwnFramingHeader);
  if (!opt.acceptEncoding.empty()) appendHeaderLine(out, "Accept-Encoding", opt.acceptEncoding);
  if (!opt.proxyAuthorization.empty()) {
    appendHeaderLine(out, "Proxy-Authorization", opt.proxyAuthorization);
  }
  out.append("\r\n");
  return Result<void>();
}

namespace {

// A request without body bytes: the head, and the body (if any) closed. A coroutine of its
// own, so that the usual request does not carry the body copy's state in its frame.
asio::awaitable<Result<WriteOutcome>> writeHeadOnly(BufferedWriter& w, OutgoingRequest& req,
                                                    const RequestWriteOptions& opt) {
  Result<WriteOutcome> out = WriteOutcome{true};
  if (auto head = appendRequestHead(w.buffer(), req, opt); !head) {
    out = head.error();
  } else if (auto r = co_await w.flush(); !r) {
    out = r.error();
  }
  // The body is ours to close whatever happens: the client side learns from it that the
  // upload is over.
  if (auto body = req.body) (void)co_await body->close();
  co_return out;
}

asio::awaitable<Result<WriteOutcome>> writeWithBody(BufferedWriter& w, OutgoingRequest& req,
                                                    const RequestWriteOptions& opt) {
  // The body is ours to close whatever happens: the client side learns from it that the
  // upload is over.
  struct BodyCloser {
    std::shared_ptr<BodyReader> body;
  } closer{req.body};
  auto finish = [&closer]() -> asio::awaitable<void> {
    if (closer.body) {
      auto b = std::move(closer.body);
      (void)co_await b->close();
    }
  };

  // Built where it is sent from: in the writer's buffer, which is empty at the start of a
  // request, or else behind what it holds.
  if (auto head = appendRequestHead(w.buffer(), req, opt); !head) {
    co_await finish();
    co_return head.error();
  }

  const std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;

  if (opt.continueGate) {
    if (auto r = co_await w.flush(); !r) {
      co_await finish();
      co_return r.error();
    }
    const ContinueVerdict v = co_await opt.continueGate->wait(opt.limits.continueWait);
    if (v == ContinueVerdict::FinalAnswer || v == ContinueVerdict::Closing) {
      co_await finish();
      co_return WriteOutcome{false};
    }
  }

  // The server sees the head while the body is still on its way from the client.
  if (auto r = co_await w.flush(); !r) {
    co_await finish();
    co_return r.error();
  }
  std::vector<char> buf(opt.limits.copyChunk);

  if (req.contentLength > 0) {
    const std::int64_t declared = req.contentLength;
    std::int64_t copied = 0;
    bool ended = false;
    while (copied < declared) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(declared - copied, buf.size()));
      auto n = co_await req.body->read(std::span<char>(buf.data(), want));
      if (!n) {
        if (n.error().is(ErrorKind::Eof)) {
          ended = true;
          break;
        }
        co_await finish();
        co_return clientBodyError(n.error());
      }
      if (auto r = co_await w.write(std::span<const char>(buf.data(), *n)); !r) {
        co_await finish();
        co_return r.error();
      }
      copied += static_cast<std::int64_t>(*n);
    }
    // A body longer than declared is counted to the end, so that the error says how long
    // it really was.
    while (!ended) {
      auto n = co_await req.body->read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        if (n.error().is(ErrorKind::Eof)) break;
        co_await finish();
        co_return clientBodyError(n.error());
      }
      copied += static_cast<std::int64_t>(*n);
    }
    if (copied != declared) {
      co_await finish();
      co_return Error(fmt::format("http: ContentLength={} with Body length {}", declared, copied));
    }
  } else {
    const bool chunked = method != "CONNECT";
    std::string frame;
    for (;;) {
      auto n = co_await req.body->read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        if (n.error().is(ErrorKind::Eof)) break;
        co_await finish();
        co_return clientBodyError(n.error());
      }
      Result<void> r;
      if (chunked) {
        frame.clear();
        ChunkedEncoder::chunkHead(frame, *n);
        r = co_await w.writeString(frame);
        if (r) r = co_await w.write(std::span<const char>(buf.data(), *n));
        if (r) r = co_await w.writeString(ChunkedEncoder::chunkEnd());
      } else {
        r = co_await w.write(std::span<const char>(buf.data(), *n));
      }
      // Each piece goes out as it arrives, so uploads stream through.
      if (r) r = co_await w.flush();
      if (!r) {
        co_await finish();
        co_return r.error();
      }
    }
    if (chunked) {
      HeaderMap scratch;
      frame.clear();
      ChunkedEncoder::lastChunk(frame, uploadTrailers(req, scratch));
      if (auto r = co_await w.writeString(frame); !r) {
        co_await finish();
        co_return r.error();
      }
    }
  }

  if (auto r = co_await w.flush(); !r) {
    co_await finish();
    co_return r.error();
  }
  co_await finish();
  co_return WriteOutcome{true};
}

}  // namespace

asio::awaitable<Result<WriteOutcome>> writeRequest(BufferedWriter& w, OutgoingRequest& req,
                                                   const RequestWriteOptions& opt) {
  if (req.body && req.contentLength != 0) return writeWithBody(w, req, opt);
  return writeHeadOnly(w, req, opt);
}

}  // namespace quorvia
