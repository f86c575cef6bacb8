#pragma once

// The forwarding handler between the real listener and the real upstream transport, on
// loopback: a client socket, a scripted upstream server on a thread of its own, and the proxy
// wired as start-up wires it.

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
      : transport_(std::make_shared<Transport>(limits.transport)) {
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
  std::thread thread_;  // serve(), with its I/O threads
};

}  // namespace quorvia::test
