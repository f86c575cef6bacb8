#pragma once

// The forwarding handler between the real listener and the real upstream transport, on
// loopback: a client socket, a scripted upstream server on a thread of its own, and the proxy
// wired as start-up wires it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/strand.h"
#include "forwarding/forwardingHandler.h"
#include "listener/server.h"
#include "upstream/transport.h"

namespace quorvia::test {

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

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline void sendAll(int fd, const std::string& bytes) {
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

// True once the peer has closed its side (or reset the connection) within `limit`; bytes
// that arrive meanwhile are read and dropped.
inline bool waitForClose(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

inline bool headComplete(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// An answer is complete once its head and the "Content-Length" bytes behind it are in.
inline bool answerComplete(const std::string& s) {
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
// Tests shorten the time limits here, and may run the proxy on one I/O thread, as start-up
// does on one core.
struct ProxyLimits {
  ListenerLimits listener;
  TransportLimits transport;
  unsigned threads = 2;
};

class Proxy {
 public:
  explicit Proxy(const std::string& serverUrl, const ProxyLimits& limits = {})
      : transport_(std::make_shared<Transport>(ioc_, limits.transport)) {
    auto handler = std::make_shared<ForwardingHandler>(parseUrl(serverUrl));
    handler->setTransport(transport_);
    ListenerSettings s;
    s.address = "127.0.0.1:0";
    s.handler = handler;
    s.limits = limits.listener;
    server_ = std::make_unique<Server>(ioc_, std::move(s));
    if (auto r = server_->listen(); !r) throw std::runtime_error(r.error().text());
    thread_ = std::thread([this, n = std::max(1u, limits.threads)] { (void)server_->serve(n); });
  }
  ~Proxy() {
    ioc_.stop();
    thread_.join();
  }
  // receiveBuffer > 0: a client socket that holds little unread (set before connecting).
  Fd connect(int receiveBuffer = 0) {
    Fd c(::socket(AF_INET, SOCK_STREAM, 0));
    if (receiveBuffer > 0) {
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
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
  Transport& transport() { return *transport_; }

 private:
  asio::io_context ioc_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Server> server_;
  std::thread thread_;  // serve(), with its I/O threads
};

}  // namespace quorvia::test
