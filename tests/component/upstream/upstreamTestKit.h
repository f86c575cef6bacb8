#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "http/message.h"
#include "support/logCapture.h"
#include "support/loopbackPeer.h"
#include "support/testSupport.h"
#include "upstream/transport.h"

namespace quorvia::test {

using namespace std::chrono_literals;

// A keep-alive answer with a body.
std::string okAnswer(const std::string& body = "ok");

// An io_context run by one thread, as each I/O thread of the process runs its own.
class IoRunner {
 public:
  IoRunner();
  ~IoRunner();
  asio::io_context& ioc() { return ioc_; }
  // Runs `f` (returning an awaitable<T>) on the runner's thread and waits for it.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(ioc_.get_executor(), std::move(f), asio::use_future);
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A request body given in pieces, with a pause before each piece after the first.
class PieceBody : public BodyReader {
 public:
  PieceBody(std::vector<std::string> pieces, std::chrono::milliseconds pause)
      : pieces_(std::move(pieces)), pause_(pause) {}
  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override;
  asio::awaitable<Result<void>> close() override {
    closed_ = true;
    co_return Result<void>{};
  }
  bool closed() const { return closed_; }

 private:
  std::vector<std::string> pieces_;
  std::chrono::milliseconds pause_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::atomic<bool> closed_{false};
};

OutgoingRequest makeRequest(const std::string& method, const std::string& url);
// A request with a body of known length.
OutgoingRequest makeRequest(const std::string& method, const std::string& url,
                            std::shared_ptr<BodyReader> body, std::int64_t length);

// What a round trip came to, body read to its end.
struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  std::string error;
  HeaderMap header;
};
asio::awaitable<Outcome> fetch(Transport& t, OutgoingRequest& req);
// Starts a fetch of its own request copy; get() the future for the outcome.
std::future<Outcome> fetchAsync(IoRunner& io, Transport& t, std::shared_ptr<OutgoingRequest> req);

// A value a server thread notes and the test reads.
template <class T>
class Noted {
 public:
  void set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  T get() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// Polls until `cond` holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s);

// Limits for tests: short idle time, short waits.
TransportLimits quickLimits();

// A lookup that gives 127.0.0.1 for every name, so that certificates for "localhost" and
// other names can be tried against servers on loopback.
ResolveFn loopbackResolve();

}  // namespace quorvia::test
