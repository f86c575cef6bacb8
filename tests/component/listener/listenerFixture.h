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
#include "common/logInit.h"
#include "http/handler.h"
#include "listener/server.h"

namespace quorvia::test {

using HandlerFn = std::function<asio::awaitable<void>(AnswerWriter&, InboundRequest&)>;

class FnHandler : public Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> serve(AnswerWriter& w, InboundRequest& r) override { co_await fn_(w, r); }

 private:
  HandlerFn fn_;
};

// Collects the process log's lines.
class LogCapture : public ConsoleSink {
 public:
  LogCapture();
  ~LogCapture() override;
  bool write(std::string_view line) override;
  std::string text() const;
  // Polls until the log holds `needle` or `limit` passes.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Answers dated "Sun, 06 Nov 1994 08:49:37 GMT", so that whole answers compare byte for byte.
class FixedClock : public Clock {
 public:
  TimePoint now() const override;
};
inline constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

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

// A blocking client socket on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  void send(const std::string& bytes);
  // Reads until the peer ends the stream (or resets it) or `limit` passes.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the received bytes hold `needle` (returns everything received so far).
  std::string readUntil(const std::string& needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `n` bytes have arrived.
  std::string readBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the peer ended the stream within `limit` (no bytes pending before it).
  bool closedWithin(std::chrono::milliseconds limit);
  void shutdownSend();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace quorvia::test
