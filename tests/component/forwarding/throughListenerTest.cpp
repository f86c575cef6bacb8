// The handler between the real listener and the real upstream transport, on loopback, with a
// scripted upstream server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "forwarding/forwardingHandler.h"
#include "listener/server.h"
#include "support/testSupport.h"
#include "upstream/transport.h"

namespace quorvia {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads until `done(text)` holds, the peer closes, or the limit passes.
template <class Done>
std::string readUntil(int fd, Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer ends the stream (or resets it) within `limit`, with no bytes before it.
bool peerClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

bool headComplete(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// An answer is complete once its head and the "Content-Length" bytes behind it are in.
bool answerComplete(const std::string& s) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;
  return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
}

// Accepts one connection, records the request head, sends `answer`, runs `then` on the
// connection and closes it.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer, std::function<void(int)> then = {})
      : answer_(std::move(answer)), then_(std::move(then)) {
    listen_.adopt(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(0);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_.get(), 4) != 0) {
      throw std::runtime_error("scripted upstream: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      Fd c(::accept(listen_.get(), nullptr, nullptr));
      received_ = readUntil(c.get(), headComplete);
      sendAll(c.get(), answer_);
      if (then_) then_(c.get());
    });
  }
  ~ScriptedUpstream() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string answer_;
  std::function<void(int)> then_;
  Fd listen_;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Listener, forwarding handler and upstream transport as start-up wires them.
class Proxy {
 public:
  explicit Proxy(const std::string& serverUrl) : transport_(std::make_shared<Transport>(ioc_)) {
    auto handler = std::make_shared<ForwardingHandler>(parseUrl(serverUrl));
    handler->setTransport(transport_);
    ListenerSettings s;
    s.address = "127.0.0.1:0";
    s.handler = handler;
    server_ = std::make_unique<Server>(ioc_, std::move(s));
    if (auto r = server_->listen(); !r) throw std::runtime_error(r.error().text());
    asio::co_spawn(ioc_, server_->acceptLoop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Proxy() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  Fd connect() {
    Fd c(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(server_->port());
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot reach the proxy");
    }
    return c;
  }
  // Sends one request on a new connection and returns the answer.
  std::string exchange(const std::string& request) {
    Fd c = connect();
    sendAll(c.get(), request);
    return readUntil(c.get(), answerComplete);
  }

 private:
  asio::io_context ioc_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

TEST(ThroughListener, UpstreamReceivesTheRewrittenRequest) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 200 OK\r\n"
      "Connection: close, X-Internal\r\n"
      "X-Internal: secret\r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello");
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()) + "/base?k=1");
  std::string answer = proxy.exchange(
      "GET /path/x%41?q=1 HTTP/1.1\r\n"
      "Host: front.example\r\n"
      "User-Agent: probe/1\r\n"
      "Accept: */*\r\n"
      "Connection: keep-alive, X-Drop\r\n"
      "X-Drop: 1\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-Forwarded-For: 198.51.100.1\r\n"
      "\r\n");

  EXPECT_EQ(upstream.received(),
            "GET /base/path/x%41?k=1&q=1 HTTP/1.1\r\n"
            "Host: front.example\r\n"
            "User-Agent: probe/1\r\n"
            "Accept: */*\r\n"
            "X-Forwarded-For: 198.51.100.1, 127.0.0.1\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
  EXPECT_THAT(answer, Not(HasSubstr("X-Internal")));
  EXPECT_THAT(answer, Not(HasSubstr("Connection:")));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nhello"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, RefusedUpstreamGives502AndTheLogLine) {
  test::LogCapture log;
  const int closedPort = test::freePort();
  Proxy proxy("http://127.0.0.1:" + std::to_string(closedPort));
  std::string answer = proxy.exchange("GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n"));
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], StartsWith("http: proxy error: "));
  EXPECT_THAT(messages[0], HasSubstr("127.0.0.1:" + std::to_string(closedPort)));
  EXPECT_THAT(messages[0], HasSubstr("connection refused"));
}

TEST(ThroughListener, ChunkedAnswerKeepsItsTrailers) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Trailer: X-Checksum\r\n"
      "\r\n"
      "5\r\nhello\r\n"
      "0\r\n"
      "X-Checksum: abc\r\n"
      "\r\n");
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  Fd c = proxy.connect();
  sendAll(c.get(), "GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  std::string answer = readUntil(c.get(), [](const std::string& s) {
    auto last = s.find("\r\n0\r\n");
    return last != std::string::npos && s.find("\r\n\r\n", last) != std::string::npos;
  });
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nTrailer: X-Checksum\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, RefusalBeforeContinueReachesTheWaitingClientAtOnce) {
  // The client waits for "100 Continue" before it sends its body; the upstream server refuses
  // at once without reading it. The transport closes the unread body: that close must not wait
  // for bytes the client will never send (the listener's read limit is 30 s here).
  test::LogCapture log;
  ScriptedUpstream upstream("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden");
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  Fd c = proxy.connect();
  sendAll(c.get(),
          "POST /upload HTTP/1.1\r\nHost: front.example\r\nExpect: 100-continue\r\n"
          "Content-Length: 5\r\n\r\n");
  std::string answer = readUntil(c.get(), answerComplete);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nforbidden"));
  EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
  // Then the connection ends.
  EXPECT_TRUE(peerClosed(c.get()));
  EXPECT_THAT(upstream.received(), HasSubstr("\r\nExpect: 100-continue\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, ProtocolSwitchBecomesATunnel) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "\r\n",
      [](int fd) {
        auto got = readUntil(fd, [](const std::string& s) { return s.size() >= 4; });
        if (got == "ping") sendAll(fd, "pong");
      });
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  Fd c = proxy.connect();
  sendAll(c.get(),
          "GET /chat HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\n"
          "Upgrade: websocket\r\n\r\n");
  std::string head = readUntil(c.get(), headComplete);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
  sendAll(c.get(), "ping");
  // The upstream server answers, then closes: the client's side closes with it.
  std::string rest = readUntil(c.get(), [](const std::string&) { return false; });
  EXPECT_EQ(rest, "pong");
  EXPECT_THAT(upstream.received(), HasSubstr("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorvia
