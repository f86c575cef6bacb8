#pragma once

// The forwarding handler between the real listener and the real upstream transport, on
// loopback: a client socket, a scripted upstream server on a thread of its own, and the proxy
// wired as start-up wires it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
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
#include "support/loopbackPeer.h"
#include "support/rawClient.h"
#include "upstream/transport.h"

namespace quorvia::test {

inline bool headComplete(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// An answer is complete once its head and the "Content-Length" bytes behind it are in.
inline bool answerComplete(const std::string& s) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;
  return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
}

// An upstream that serves its first connection: records what came of the request head, sends
// `answer`, then runs `then` on the connection. Later connections are closed at once.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer, std::function<void(int)> then = {})
      : answer_(std::move(answer)), then_(std::move(then)), received_(receivedPromise_.get_future()),
        server_([this](int fd, int index) {
          if (index > 0) return;
          std::string head = readUntil(fd, headComplete);
          sendText(fd, answer_);
          if (then_) then_(fd);
          receivedPromise_.set_value(std::move(head));
        }) {}
  int port() const { return server_.port(); }
  // Waits until the first connection has been served; "" when none came in time.
  std::string received() {
    if (!received_.valid() || received_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return {};
    }
    head_ = received_.get();
    return head_;
  }

 private:
  std::string answer_;
  std::function<void(int)> then_;
  std::promise<std::string> receivedPromise_;
  std::future<std::string> received_;
  std::string head_;
  ScriptedServer server_;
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
    oneThread_ = limits.threads <= 1;
    if (oneThread_) setOneThread(ioc_, true);
    auto handler = std::make_shared<ForwardingHandler>(parseUrl(serverUrl));
    handler->setTransport(transport_);
    ListenerSettings s;
    s.address = "127.0.0.1:0";
    s.handler = handler;
    s.limits = limits.listener;
    server_ = std::make_unique<Server>(ioc_, std::move(s));
    if (auto r = server_->listen(); !r) throw std::runtime_error(r.error().text());
    asio::co_spawn(ioc_, server_->acceptLoop(), asio::detached);
    for (unsigned i = 0; i < std::max(1u, limits.threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Proxy() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
    if (oneThread_) setOneThread(ioc_, false);
  }
  // receiveBuffer > 0: a client socket that holds little unread (set before connecting).
  RawClient connect(int receiveBuffer = 0) {
    RawClient c(server_->port(), receiveBuffer);
    if (!c.connected()) throw std::runtime_error("cannot reach the proxy");
    return c;
  }
  // Sends one request on a new connection and returns the answer.
  std::string exchange(const std::string& request) {
    RawClient c = connect();
    sendText(c.fd(), request);
    return readUntil(c.fd(), answerComplete);
  }
  Transport& transport() { return *transport_; }

 private:
  asio::io_context ioc_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  bool oneThread_ = false;
};

}  // namespace quorvia::test
