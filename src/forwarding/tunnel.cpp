#include "forwarding/tunnel.h"

#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "forwarding/headerRewrite.h"
#include "forwarding/proxyError.h"
#include "http/byteClasses.h"
#include "http/quote.h"

namespace quorvia {

namespace {

constexpr std::size_t kTunnelBufferSize = 32768;

// A value as the answer writer would put it on a head line: no line breaks, no surrounding
// blanks or tabs.
std::string headLineValue(std::string_view v) {
  std::string s(v);
  for (auto& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trimBlanksTabs(s));
}

std::string switchingHead(const Answer& answer, const HeaderMap& fields) {
  std::string head = fmt::format("HTTP/{}.{} {:03} {}\r\n", answer.protoMajor, answer.protoMinor,
                                 answer.status, headLineValue(answer.reason));
  for (const auto* f : fields.sorted()) {
    if (!isToken(f->name)) continue;
    if (equalsIgnoreCase(f->name, "Content-Length") ||
        equalsIgnoreCase(f->name, "Transfer-Encoding") || equalsIgnoreCase(f->name, "Trailer")) {
      continue;
    }
    for (const auto& v : f->values) {
      head.append(f->name).append(": ").append(headLineValue(v)).append("\r\n");
    }
  }
  head.append("\r\n");
  return head;
}

// One direction of the tunnel. Whichever direction ends first closes both connections, which
// ends the other: there is no half-open tunnel.
asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
  std::vector<char> buf(kTunnelBufferSize);
  while (true) {
    auto n = co_await from->readSome(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) break;
    auto w = co_await to->writeAll(std::span<const char>(buf.data(), *n));
    if (!w.ok()) break;
  }
  from->close();
  to->close();
}

}  // namespace

asio::awaitable<void> switchProtocols(AnswerWriter& w, const OutgoingRequest& req, Answer& answer) {
  const std::string requested = upgradeType(req.header);
  const std::string answered = upgradeType(answer.header);

  auto closeUpstream = [&answer]() -> asio::awaitable<void> {
    if (answer.upgraded) answer.upgraded->close();
    if (answer.body) (void)co_await answer.body->close();
  };

  if (invalidProtocolName(answered)) {
    co_await reportProxyError(
        w, Error("backend tried to switch to invalid protocol " + quote(answered)));
    co_await closeUpstream();
    co_return;
  }
  if (!equalsIgnoreCase(requested, answered)) {
    co_await reportProxyError(w, Error(fmt::format("backend tried to switch protocol {} when {} was requested",
                                                   quote(answered), quote(requested))));
    co_await closeUpstream();
    co_return;
  }
  if (!answer.upgraded) {
    co_await reportProxyError(
        w, Error("internal error: 101 switching protocols response with non-writable body"));
    co_await closeUpstream();
    co_return;
  }

  std::shared_ptr<ByteStream> upstream = answer.upgraded;
  // The client going away, or the request ending, must not leave the upstream side open.
  CancelSignal::Registration watcher;
  if (req.cancel) watcher = req.cancel->onFire([upstream] { upstream->close(); });

  auto taken = co_await w.takeOver();
  if (!taken.ok()) {
    co_await reportProxyError(w, taken.error().wrap("Hijack failed on protocol switch"));
    upstream->close();
    co_return;
  }
  std::shared_ptr<ByteStream> client = taken->stream;

  HeaderMap& fields = w.header();
  for (const auto& f : answer.header) {
    for (const auto& v : f.values) fields.add(f.name, v);
  }
  const std::string head = switchingHead(answer, fields);
  if (auto r = co_await client->writeAll(std::span<const char>(head.data(), head.size())); !r.ok()) {
    co_await reportProxyError(w, r.error().wrap("response write"));
    client->close();
    upstream->close();
    co_return;
  }

  using namespace asio::experimental::awaitable_operators;
  co_await (pump(client, upstream) && pump(upstream, client));
}

}  // namespace quorvia
