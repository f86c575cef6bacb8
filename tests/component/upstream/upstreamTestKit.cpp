/*
 * Runs upstream requests on an event loop in a background thread while the test thread waits for
 * the results. makeRequest builds a request, fetchAsync starts fetch on an IoRunner, and fetch
 * drives the transport and gathers status, header and body into one Outcome. Failures come back as
 * text in that Outcome, so tests can compare messages.
 */
#include "upstreamTestKit.h"

#include <cstring>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/url.h"

namespace quorvia::test {

std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The guard keeps run() from returning while the loop has no work yet.
IoRunner::IoRunner() : guard_(ioc_.get_executor()) {
  // One thread, as every io_context of the proxy has.
  threads_.emplace_back([this] { ioc_.run(); });
}

// stop() makes run() return even if operations are still pending; dropping the guard alone would
// leave join() waiting for them.
IoRunner::~IoRunner() {
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

// Hands out at most one piece per call. With a 3-byte buffer the piece "hello" takes two reads, 3
// bytes and then 2, after which index_ moves on and offset_ returns to 0.
asio::awaitable<Result<std::size_t>> PieceBody::read(std::span<char> buf) {
  if (closed_) co_return Error("read on closed body", ErrorKind::Closed);
  if (index_ >= pieces_.size()) co_return Error::eof();
  // Pauses before each piece but the first, and not between two reads of the same piece.
  if (offset_ == 0 && index_ > 0 && pause_.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, pause_);
    co_await t.async_wait(asio::use_awaitable);
  }
  const auto& p = pieces_[index_];
  std::size_t n = std::min(buf.size(), p.size() - offset_);
  std::memcpy(buf.data(), p.data() + offset_, n);
  offset_ += n;
  if (offset_ == p.size()) {
    ++index_;
    offset_ = 0;
  }
  co_return n;
}

OutgoingRequest makeRequest(const std::string& method, const std::string& url) {
  OutgoingRequest r;
  r.method = method;
  auto u = parseUrl(url);
  if (!u.ok()) throw std::runtime_error("bad url in test: " + url);
  r.url = u.value();
  r.header.set("User-Agent", "upstream-test");
  r.cancel = CancelSignal::make();
  return r;
}

OutgoingRequest makeRequest(const std::string& method, const std::string& url,
                            std::shared_ptr<BodyReader> body, std::int64_t length) {
  auto r = makeRequest(method, url);
  r.body = std::move(body);
  r.contentLength = length;
  return r;
}

asio::awaitable<Outcome> fetch(Transport& t, OutgoingRequest& req) {
  Outcome o;
  auto r = co_await t.roundTrip(req, {});
  if (!r.ok()) {
    o.error = r.error().text();
    co_return o;
  }
  o.status = r->status;
  o.header = r->header;
  char buf[4096];
  for (;;) {
    auto n = co_await r->body->read(buf);
    if (!n.ok()) {
      // Eof is the normal end of the body. After another error the status and the bytes read so
      // far stay in the Outcome, with ok false.
      if (!n.error().is(ErrorKind::Eof)) o.error = n.error().text();
      break;
    }
    o.body.append(buf, n.value());
  }
  (void)co_await r->body->close();
  o.ok = o.error.empty();
  co_return o;
}

// The closure shares ownership of the request but refers to the transport, which must outlive the
// fetch.
std::future<Outcome> fetchAsync(IoRunner& io, Transport& t, std::shared_ptr<OutgoingRequest> req) {
  return io.run([&t, req]() -> asio::awaitable<Outcome> { co_return co_await fetch(t, *req); });
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, for a condition that came true during the final sleep.
  return cond();
}

ResolveFn loopbackResolve() {
  return [](std::string, std::string port, asio::any_io_executor)
             -> asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> {
    co_return std::vector<asio::ip::tcp::endpoint>{asio::ip::tcp::endpoint(
        asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)))};
  };
}

TransportLimits quickLimits() {
  TransportLimits l;
  l.connect = 2s;
  l.idleTimeout = 5s;
  l.answerHeadTimeout = 2s;
  l.continueWait = 1s;
  return l;
}

}  // namespace quorvia::test
