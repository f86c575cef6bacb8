#include "forwarding/forwardingHandler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "forwarding/bodyCopy.h"
#include "forwarding/headerRewrite.h"
#include "forwarding/interimRelay.h"
#include "forwarding/proxyError.h"
#include "forwarding/trailerPassingBody.h"
#include "forwarding/tunnel.h"
#include "forwarding/urlRewrite.h"
#include "http/quote.h"

namespace quorvia {

namespace {

std::string joinNames(const HeaderMap& h) {
  std::string out;
  for (const auto& f : h) {
    if (!out.empty()) out.append(", ");
    out.append(f.name);
  }
  return out;
}

}  // namespace

ForwardingHandler::ForwardingHandler(Result<Url> target) : target_(std::move(target)) {
  if (target_.ok()) {
    targetPath_ = PathForms{target_->escapedPath(), target_->path};
    targetPathStandard_ = targetPath_.escaped == escapePath(targetPath_.decoded);
  }
}

void ForwardingHandler::setTransport(std::shared_ptr<RoundTripper> transport) {
  transport_ = std::move(transport);
}

OutgoingRequest ForwardingHandler::makeOutgoing(InboundRequest& r, const Url& target) const {
  OutgoingRequest out;
  out.method = std::move(r.method);
  out.proto = std::move(r.proto);
  out.protoMajor = r.protoMajor;
  out.protoMinor = r.protoMinor;
  out.header = std::move(r.header);
  out.host = std::move(r.host);
  out.remoteAddr = std::move(r.remoteAddr);
  // Nobody but the listener fires a request's cancellation: the exchange can be bound to it
  // directly.
  out.cancel = r.cancel ? r.cancel : CancelSignal::make();
  // The upstream connection stays reusable whatever the client wants for its own.
  out.close = false;

  // A fresh URL: nothing of the client's target but path and query (no user information)
  // reaches the upstream request.
  out.url.scheme = target.scheme;
  out.url.host = target.host;
  auto joined = joinPaths(targetPath_, PathForms{r.url.escapedPath(), r.url.path});
  out.url.path = std::move(joined.decoded);
  // Escaping works byte by byte and keeps "/": two paths in the standard encoding join to a
  // path in the standard encoding, with no written spelling of its own to keep. A client path
  // without a written spelling is in it, but for "*", which stays as it is.
  const bool standard = targetPathStandard_ && r.url.rawPath.empty() && r.url.path != "*";
  if (!standard && joined.escaped != escapePath(out.url.path)) out.url.rawPath = std::move(joined.escaped);
  out.url.rawQuery = mergeQueries(target.rawQuery, r.url.rawQuery);

  if (r.trailer) out.trailer = std::make_shared<HeaderMap>(*r.trailer);
  // The HTTP/2 preface is the one request that comes with an unknown length and yet no body
  // at all: it goes upstream without one, not as an empty chunked body.
  const bool preface = out.method == "PRI" && r.target == "*" && r.protoMajor == 2;
  if (r.contentLength != 0 && r.body && !preface) {
    out.contentLength = r.contentLength;
    if (r.contentLength < 0) {
      out.transferEncoding = {"chunked"};
      out.body = out.trailer ? std::make_shared<TrailerPassingBody>(r.body, r.trailer, out.trailer)
                             : r.body;
    } else {
      out.body = r.body;
    }
  }
  return out;
}

asio::awaitable<void> ForwardingHandler::serve(AnswerWriter& w, InboundRequest& r) {
  if (!target_.ok()) {
    co_await reportProxyError(w, target_.error());
    co_return;
  }
  // Read from the client's own headers before they move on: holds even where "Te" was named
  // in "Connection".
  const bool teTrailers = headerHasToken(r.header, "Te", "trailers");
  OutgoingRequest out = makeOutgoing(r, target_.value());

  // The client's body is closed on every way out, a programming fault included.
  std::exception_ptr fault;
  try {
    co_await forward(w, out, teTrailers);
  } catch (...) {
    fault = std::current_exception();
  }
  if (out.body) (void)co_await out.body->close();
  if (fault) std::rethrow_exception(fault);
}

asio::awaitable<void> ForwardingHandler::forward(AnswerWriter& w, OutgoingRequest& out,
                                                 bool teTrailers) {
  const std::string upgrade = upgradeType(out.header);
  if (invalidProtocolName(upgrade)) {
    co_await reportProxyError(w, Error("client tried to switch to invalid protocol " + quote(upgrade)));
    co_return;
  }
  removeHopByHop(out.header);
  if (teTrailers) out.header.set("Te", "trailers");
  if (!upgrade.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgrade);
  }
  if (auto addr = splitRemoteHost(out.remoteAddr)) appendForwardedFor(out.header, *addr);
  // An empty entry keeps the transport from sending an agent string of its own.
  if (!out.header.has("User-Agent")) out.header.set("User-Agent", "");

  if (!transport_) {
    co_await reportProxyError(w, Error("no upstream transport"));
    co_return;
  }
  Result<Answer> answer = co_await roundTrip(w, out);
  if (!answer.ok()) {
    co_await reportProxyError(w, answer.error());
    co_return;
  }
  if (answer->status == 101) {
    co_await switchProtocols(w, out, answer.value());
    co_return;
  }

  std::exception_ptr fault;
  try {
    co_await relayAnswer(w, out, answer.value());
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    (void)co_await answer->body->close();
    std::rethrow_exception(fault);
  }
}

asio::awaitable<Result<Answer>> ForwardingHandler::roundTrip(AnswerWriter& w,
                                                             OutgoingRequest& out) {
  auto interim = InterimRelay::make(w, co_await asio::this_coro::executor,
                                    InterimRelay::takesInterim(out.protoMajor, out.protoMinor));
  std::exception_ptr fault;
  try {
    Result<Answer> answer = co_await transport_->roundTrip(out, interim->callback());
    // Interim answers end with the round trip, whatever the transport's reader still holds.
    if (!interim->tryStop()) co_await interim->stop();
    co_return answer;
  } catch (...) {
    fault = std::current_exception();
  }
  co_await interim->stop();
  std::rethrow_exception(fault);
}

asio::awaitable<void> ForwardingHandler::relayAnswer(AnswerWriter& w, OutgoingRequest& out,
                                                     Answer& answer) {
  removeHopByHop(answer.header);
  const bool streamed = isStreamedAnswer(answer.header, answer.contentLength);

  HeaderMap& h = w.header();
  // The answer's fields are not read again here: an empty map takes them over whole.
  if (h.empty()) {
    h = std::move(answer.header);
  } else {
    appendFields(h, answer.header);
  }
  // The names as announced before the body: the transport fills the same map as the body ends.
  const HeaderMap announced = answer.trailer ? *answer.trailer : HeaderMap();
  if (!announced.empty()) h.add("Trailer", joinNames(announced));

  co_await w.writeStatus(answer.status);

  // A body of known length never needs a buffer larger than itself: short answers, the most
  // common, then take a small piece of memory instead of the whole copy buffer.
  std::size_t bufferSize = limits_.copyBufferSize;
  if (answer.contentLength >= 0 && !answer.decoded) {
    bufferSize = static_cast<std::size_t>(std::clamp<std::int64_t>(
        answer.contentLength, 1, static_cast<std::int64_t>(bufferSize)));
  }
  // Bodies of a few copy buffers and more: below that a pipe saves less than it costs.
  const bool bulk =
      !answer.decoded && answer.contentLength >= 4 * static_cast<std::int64_t>(limits_.copyBufferSize);
  auto copied = co_await copyAnswerBody(w, *answer.body, streamed, bulk, *out.cancel, bufferSize);
  if (!copied.ok()) {
    // The answer stays incomplete on purpose: the client must not take a cut body for whole.
    (void)co_await answer.body->close();
    w.abort();
    co_return;
  }

  HeaderMap received;
  if (const HeaderMap* t = answer.body->trailers()) {
    received = *t;
  } else if (answer.trailer) {
    // Announced names that never arrived hold only an empty placeholder: not a field to send.
    for (const auto& f : *answer.trailer) {
      if (f.values.size() == 1 && f.values[0].empty() && announced.has(f.name)) continue;
      received.setValues(f.name, f.values);
    }
  }
  (void)co_await answer.body->close();
  if (announced.empty() && received.empty()) co_return;

  // Commits the head with chunked framing so that the trailer section can follow.
  (void)co_await w.flush();
  bool allAnnounced = true;
  for (const auto& f : received) allAnnounced = allAnnounced && announced.has(f.name);
  for (const auto& f : received) {
    for (const auto& v : f.values) {
      if (allAnnounced) {
        h.add(f.name, v);
      } else {
        // Sent after the last chunk even though the head did not declare it.
        h.addRaw("Trailer:" + std::string(f.name), v);
      }
    }
  }
}

}  // namespace quorvia
