#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/clock.h"
#include "http/handler.h"
#include "listener/server.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/rawClient.h"

namespace quorvia::test {

using HandlerFn = std::function<asio::awaitable<void>(AnswerWriter&, InboundRequest&)>;

class FnHandler : public Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> serve(AnswerWriter& w, InboundRequest& r) override { co_await fn_(w, r); }

 private:
  HandlerFn fn_;
};

// Answers dated kDate, so that whole answers compare byte for byte: the tests' clock stands
// at kDateInstant.
inline constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
inline const Clock::TimePoint kDateInstant{std::chrono::seconds(784111777)};
// `s` with every "{D}" replaced by kDate.
inline std::string withDate(std::string s) {
  for (auto p = s.find("{D}"); p != std::string::npos; p = s.find("{D}")) s.replace(p, 3, kDate);
  return s;
}

// Limits short enough for tests.
ListenerLimits testLimits();

// An in-process server on 127.0.0.1 with its own io_context and two threads.
class TestServer {
 public:
  explicit TestServer(HandlerFn fn, ListenerLimits limits = testLimits(),
                      std::string address = ":0");
  ~TestServer();
  int port() const { return port_; }

 private:
  asio::io_context ioc_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

}  // namespace quorvia::test
