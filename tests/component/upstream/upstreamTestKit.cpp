#include "upstreamTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/url.h"

namespace quorvia::test {

ScriptedServer::ScriptedServer(Script script, bool v6) : script_(std::move(script)), v6_(v6) {
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ::listen(listenFd_, 64);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  acceptThread_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ScriptedServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] {
      script_(fd, index);
      // The descriptor itself is released by the destructor, so that its number stays
      // unique while the server lives.
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

namespace {

bool waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

std::string readHead(int fd, std::chrono::milliseconds limit) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (s.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) return "";
    if (::recv(fd, &c, 1, 0) != 1) return "";
    s.push_back(c);
  }
  return s;
}

std::string readBytes(int fd, std::size_t n, std::chrono::milliseconds limit) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (s.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) break;
    auto k = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (k <= 0) break;
    s.append(buf, static_cast<std::size_t>(k));
  }
  return s;
}

bool peerClosed(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd, left)) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

void sendText(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return;
    off += static_cast<std::size_t>(k);
  }
}

std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

IoRunner::IoRunner() : guard_(ioc_.get_executor()) {
  // One thread, as every io_context of the proxy has.
  threads_.emplace_back([this] { ioc_.run(); });
}

IoRunner::~IoRunner() {
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<Result<std::size_t>> PieceBody::read(std::span<char> buf) {
  if (closed_) co_return Error("read on closed body", ErrorKind::Closed);
  if (index_ >= pieces_.size()) co_return Error::eof();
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
      if (!n.error().is(ErrorKind::Eof)) o.error = n.error().text();
      break;
    }
    o.body.append(buf, n.value());
  }
  (void)co_await r->body->close();
  o.ok = o.error.empty();
  co_return o;
}

std::future<Outcome> fetchAsync(IoRunner& io, Transport& t, std::shared_ptr<OutgoingRequest> req) {
  return io.run([&t, req]() -> asio::awaitable<Outcome> { co_return co_await fetch(t, *req); });
}

LogCapture::LogCapture() { setConsoleSinkForTest(this, this); }
LogCapture::~LogCapture() { setConsoleSinkForTest(nullptr, nullptr); }

bool LogCapture::write(std::string_view line) {
  std::lock_guard lk(mu_);
  text_.append(line);
  return true;
}

std::string LogCapture::text() {
  std::lock_guard lk(mu_);
  return text_;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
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
