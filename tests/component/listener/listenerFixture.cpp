#include "listenerFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <stdexcept>

namespace quorvia::test {

LogCapture::LogCapture() { setConsoleSinkForTest(this, this); }
LogCapture::~LogCapture() { setConsoleSinkForTest(nullptr, nullptr); }

bool LogCapture::write(std::string_view line) {
  std::lock_guard lk(mu_);
  text_.append(line);
  return true;
}

std::string LogCapture::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text().find(needle) != std::string::npos;
}

Clock::TimePoint FixedClock::now() const {
  return TimePoint(std::chrono::seconds(784111777));
}

ListenerLimits testLimits() {
  ListenerLimits l;
  l.read = std::chrono::milliseconds(1500);
  l.write = std::chrono::milliseconds(3000);
  l.idle = std::chrono::milliseconds(1500);
  l.linger = std::chrono::milliseconds(300);
  return l;
}

TestServer::TestServer(HandlerFn fn, ListenerLimits limits, std::string address) {
  ListenerSettings s;
  s.address = std::move(address);
  s.handler = std::make_shared<FnHandler>(std::move(fn));
  s.limits = limits;
  server_ = std::make_unique<Server>(ioc_, std::move(s));
  auto r = server_->listen();
  if (!r) throw std::runtime_error(r.error().text());
  port_ = server_->port();
  asio::co_spawn(ioc_, server_->acceptLoop(), asio::detached);
  // One thread, as every io_context of the proxy has.
  threads_.emplace_back([this] { ioc_.run(); });
}

TestServer::~TestServer() {
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void RawClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

namespace {
// One read with a time limit: >0 bytes, 0 end of stream, -1 error, -2 time-out.
long readOnce(int fd, std::string& out, std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -2;
  pollfd p{fd, POLLIN, 0};
  int pr = ::poll(&p, 1, static_cast<int>(left.count()));
  if (pr == 0) return -2;
  char buf[65536];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  return n < 0 ? -1 : n;
}
}  // namespace

std::string RawClient::readAll(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string out = std::move(pending_);
  pending_.clear();
  while (readOnce(fd_, out, end) > 0) {
  }
  return out;
}

std::string RawClient::readUntil(const std::string& needle, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string out = std::move(pending_);
  pending_.clear();
  while (out.find(needle) == std::string::npos) {
    if (readOnce(fd_, out, end) <= 0) break;
  }
  auto pos = out.find(needle);
  if (pos != std::string::npos) {
    pending_ = out.substr(pos + needle.size());
    out.resize(pos + needle.size());
  }
  return out;
}

std::string RawClient::readBytes(std::size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string out = std::move(pending_);
  pending_.clear();
  while (out.size() < n) {
    if (readOnce(fd_, out, end) <= 0) break;
  }
  if (out.size() > n) {
    pending_ = out.substr(n);
    out.resize(n);
  }
  return out;
}

bool RawClient::closedWithin(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return false;
  auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  long r = readOnce(fd_, out, end);
  if (!out.empty()) pending_ = out;
  return r == 0 || r == -1;
}

}  // namespace quorvia::test
