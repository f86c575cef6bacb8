#include "upstream/wire/requestWriter.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/spareBuffers.h"

namespace quorvia {

namespace {

RequestHeadParts headParts(const OutgoingRequest& req) {
  return RequestHeadParts{.method = req.method,
                          .url = req.url,
                          .header = req.header,
                          .host = req.host,
                          .hasBody = req.body != nullptr,
                          .contentLength = req.contentLength,
                          .trailer = req.trailer.get(),
                          .close = req.close};
}

RequestHeadExtras headExtras(const RequestWriteOptions& opt) {
  return RequestHeadExtras{.form = opt.form,
                           .acceptEncoding = opt.acceptEncoding,
                           .proxyAuthorization = opt.proxyAuthorization};
}

Error clientBodyError(const Error& e) { return Error(e.text(), ErrorKind::ClientBodyRead); }

}  // namespace

std::string requestHostValue(const OutgoingRequest& req, bool* valid) {
  return requestHostValue(req.host, req.url.host, valid);
}

bool wantsTransparentGzip(const OutgoingRequest& req) {
  return req.header.get("Accept-Encoding").empty() && req.header.get("Range").empty() &&
         req.method != "HEAD";
}

Result<void> appendRequestHead(std::string& out, const OutgoingRequest& req,
                               const RequestWriteOptions& opt) {
  if (auto r = serializeRequestHead(out, headParts(req), headExtras(opt)); !r) return r.error();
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

// The continue wait, with the head flushed first so that the server can answer it.
asio::awaitable<Result<ContinueVerdict>> awaitContinue(BufferedWriter& w, const RequestWriteOptions& opt) {
  if (auto r = co_await w.flush(); !r) co_return r.error();
  co_return co_await opt.continueGate->wait(opt.limits.continueWait);
}

// Room around a piece of body in the copy buffer for its chunk framing: the size line in front
// (the hex digits of a size, CRLF), the CRLF behind, so that a chunk goes out as one write.
constexpr std::size_t kFrameFront = 2 * sizeof(std::size_t) + 2;
constexpr std::size_t kFrameBack = 2;

// Copies the body through the framer to its end, then what ends it. A declared length is read
// in pieces of up to limits.lengthCopy, never more than the body itself needs; each read of a
// chunked body (one chunk) takes at most limits.copyChunk.
asio::awaitable<Result<void>> sendBody(BufferedWriter& w, OutgoingRequest& req,
                                       RequestBodyFraming framing, const RequestWriteOptions& opt) {
  // The server sees the head while the body is still on its way from the client.
  if (auto r = co_await w.flush(); !r) co_return r;
  RequestBodyFramer framer(framing, req.contentLength);
  std::size_t room = opt.limits.copyChunk;
  if (framing == RequestBodyFraming::Length) {
    room = static_cast<std::size_t>(std::clamp<std::int64_t>(
        req.contentLength, 1, static_cast<std::int64_t>(opt.limits.lengthCopy)));
  }
  // Not zero-filled: every byte written out was read in first.
  const spare::Block block(kFrameFront + room + kFrameBack);
  char* const data = block.get() + kFrameFront;
  for (;;) {
    auto n = co_await req.body->read(std::span<char>(data, framer.nextRead(room)));
    if (!n) {
      if (n.error().is(ErrorKind::Eof)) break;
      co_return clientBodyError(n.error());
    }
    const auto piece = framer.frame(std::span<const char>(data, *n));
    if (piece.data.empty() && piece.before.empty()) continue;
    // The framing beside the bytes, in the buffer's spare room: the piece is one write.
    char* const begin = data - piece.before.size();
    std::copy(piece.before.begin(), piece.before.end(), begin);
    std::copy(piece.after.begin(), piece.after.end(), data + piece.data.size());
    const std::size_t whole = piece.before.size() + piece.data.size() + piece.after.size();
    Result<void> r = co_await w.write(std::span<const char>(begin, whole));
    if (r && piece.flush) r = co_await w.flush();
    if (!r) co_return r;
  }
  if (auto r = framer.finish(w.buffer(), req.trailer.get(), req.body->trailers()); !r) co_return r;
  co_return co_await w.flush();
}

asio::awaitable<Result<WriteOutcome>> writeWithBody(BufferedWriter& w, OutgoingRequest& req,
                                                    const RequestWriteOptions& opt) {
  // Built where it is sent from: in the writer's buffer, which is empty at the start of a
  // request, or else behind what it holds.
  auto framing = serializeRequestHead(w.buffer(), headParts(req), headExtras(opt));
  Result<ContinueVerdict> verdict = ContinueVerdict::SendBody;
  if (framing && opt.continueGate) verdict = co_await awaitContinue(w, opt);
  Result<WriteOutcome> out = WriteOutcome{true};
  if (!framing) {
    out = framing.error();
  } else if (!verdict) {
    out = verdict.error();
  } else if (*verdict == ContinueVerdict::FinalAnswer || *verdict == ContinueVerdict::Closing) {
    out = WriteOutcome{false};
  } else if (auto sent = co_await sendBody(w, req, *framing, opt); !sent) {
    out = sent.error();
  }
  // The body is ours to close whatever happens: the client side learns from it that the
  // upload is over.
  if (auto body = req.body) (void)co_await body->close();
  co_return out;
}

}  // namespace

asio::awaitable<Result<WriteOutcome>> writeRequest(BufferedWriter& w, OutgoingRequest& req,
                                                   const RequestWriteOptions& opt) {
  if (req.body && req.contentLength != 0) return writeWithBody(w, req, opt);
  return writeHeadOnly(w, req, opt);
}

}  // namespace quorvia
