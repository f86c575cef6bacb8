#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "http/headerMap.h"
#include "http/stream.h"

namespace quorvia::test {

// A body made of scripted pieces (a read returns at most the rest of one), ended by `end`
// (Eof unless told otherwise). It counts what is done to it, and reads after close() fail as
// they do on a closed answer body.
class FakeBody final : public BodyReader {
 public:
  explicit FakeBody(std::vector<std::string> pieces = {}, Error end = Error::eof())
      : pieces_(pieces.begin(), pieces.end()), end_(std::move(end)) {}

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    ++reads;
    maxAsked = std::max(maxAsked, buf.size());
    if (beforeRead) beforeRead();
    if (closed) co_return Error("http: read on closed response body", ErrorKind::Closed);
    if (firstReadDelay.count() > 0 && reads == 1) {
      asio::steady_timer t(co_await asio::this_coro::executor, firstReadDelay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (pieces_.empty()) {
      if (end_.is(ErrorKind::Eof) && receivedTrailers) trailersVisible_ = true;
      co_return end_;
    }
    std::string& p = pieces_.front();
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<void>> close() override {
    ++closes;
    closed = true;
    co_return Result<void>();
  }
  // What a chunked body's end brought: nothing before the end has been read.
  const HeaderMap* trailers() const override {
    return trailersVisible_ ? &*receivedTrailers : nullptr;
  }

  int reads = 0;
  int closes = 0;
  bool closed = false;
  std::size_t maxAsked = 0;
  std::chrono::milliseconds firstReadDelay{0};
  std::optional<HeaderMap> receivedTrailers;  // what trailers() shows once the end was read
  std::function<void()> beforeRead;           // called at the start of every read

 private:
  std::deque<std::string> pieces_;
  Error end_;
  bool trailersVisible_ = false;
};

}  // namespace quorvia::test
