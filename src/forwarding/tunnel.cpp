#include "forwarding/tunnel.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "forwarding/headerRewrite.h"
#include "forwarding/proxyError.h"
#include "http/byteClasses.h"
#include "http/headerLines.h"
#include "http/quote.h"

namespace quorvia {

namespace {

constexpr std::size_t kTunnelBufferSize = 32768;
// The writer a taken-over connection comes with.
constexpr std::size_t kHeadWriterSize = 4096;

// The 101 head as the upstream server wrote it: its version and reason phrase unchanged (line
// breaks aside), then the fields as the answer writer puts them on a head. Status line, field
// lines, end of head.
std::vector<std::string> switchingHead(const Answer& answer, const HeaderMap& fields) {
  std::string reason = answer.reason;
  std::replace(reason.begin(), reason.end(), '\r', ' ');
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  std::string lines;
  appendHeaderLines(lines, fields, [](std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
           equalsIgnoreCase(name, "Trailer");
  });
  return {fmt::format("HTTP/{}.{} {:03} {}\r\n", answer.protoMajor, answer.protoMinor,
                      answer.status, reason),
          std::move(lines), "\r\n"};
}

// A small buffered writer over the taken-over connection: the head goes out in as few writes
// as it fits in, and what fails shows as a failed write (the head outgrew the buffer) or a
// failed flush (the rest).
class HeadWriter {
 public:
  explicit HeadWriter(ByteStream& to) : to_(to) {}

  asio::awaitable<Result<void>> write(std::string_view s) {
    while (s.size() > kHeadWriterSize - buf_.size()) {
      if (buf_.empty()) {
        // Larger than the whole buffer: no point in copying it.
        co_return co_await to_.writeAll(std::span<const char>(s.data(), s.size()));
      }
      const std::size_t room = kHeadWriterSize - buf_.size();
      buf_.append(s.substr(0, room));
      s.remove_prefix(room);
      if (auto r = co_await flush(); !r.ok()) co_return r;
    }
    buf_.append(s);
    co_return Result<void>();
  }

  asio::awaitable<Result<void>> flush() {
    if (buf_.empty()) co_return Result<void>();
    auto r = co_await to_.writeAll(std::span<const char>(buf_.data(), buf_.size()));
    buf_.clear();
    co_return r;
  }

 private:
  ByteStream& to_;
  std::string buf_;
};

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
  appendFields(fields, answer.header);
  HeadWriter head(*client);
  Result<void> written;
  for (const auto& line : switchingHead(answer, fields)) {
    written = co_await head.write(line);
    if (!written.ok()) break;
  }
  if (!written.ok()) {
    co_await reportProxyError(w, written.error().wrap("response write"));
    client->close();
    upstream->close();
    co_return;
  }
  if (auto r = co_await head.flush(); !r.ok()) {
    co_await reportProxyError(w, r.error().wrap("response flush"));
    client->close();
    upstream->close();
    co_return;
  }

  using namespace asio::experimental::awaitable_operators;
  co_await (pump(client, upstream) && pump(upstream, client));
}

}  // namespace quorvia
