#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace quorvia {

// The verdict that ends the continue wait of one request ("Expect: 100-continue").
enum class ContinueVerdict {
  SendBody,     // the server answered 100
  FinalAnswer,  // the server answered with a final status first: the body is not sent
  Closing,      // the connection is closing: the body is not sent
  TimedOut,     // nothing came within the wait: the body is sent (only the writer uses it)
};

// One-shot hand-over of the reader's verdict to the writer. The first release() wins; later
// ones do nothing. Thread-safe: the reader side, the transport (on close) and the writer may
// run on different executors.
class ContinueGate {
 public:
  explicit ContinueGate(asio::any_io_executor ex);

  void release(ContinueVerdict v);
  // The verdict released so far, if any.
  std::optional<ContinueVerdict> verdict() const;

  // Waits for the verdict at most `limit`; returns TimedOut when it passes first.
  asio::awaitable<ContinueVerdict> wait(std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex mu_;
  std::optional<ContinueVerdict> verdict_;
  asio::experimental::concurrent_channel<void(asio::error_code, ContinueVerdict)> ch_;
};

}  // namespace quorvia
