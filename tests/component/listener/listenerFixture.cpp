/*
 * Runs a real server inside the test process: the constructor listens, queues the accept loop and
 * starts a thread for it, and the destructor stops and joins.
 */
#include "listenerFixture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <stdexcept>

namespace quorvia::test {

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
  // Thrown before the thread exists, so nothing is left to join.
  if (!r) throw std::runtime_error(r.error().text());
  port_ = server_->port();
  // Queued before run() starts, which would otherwise return for lack of work.
  asio::co_spawn(ioc_, server_->acceptLoop(), asio::detached);
  // One thread, as every io_context of the proxy has.
  threads_.emplace_back([this] { ioc_.run(); });
}

TestServer::~TestServer() {
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace quorvia::test
