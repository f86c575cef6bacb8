#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <exception>

#include "common/error.h"
#include "http/stream.h"

namespace quorvia::test {

// A connection that replays scripted reads (each piece is what one readSome returns, at most
// the caller's buffer) and then the end of the stream, or a scripted error; writes are
// captured, each writeAll call as one piece.
class FakeStream final : public ByteStream {
 public:
  explicit FakeStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void script(std::vector<std::string> pieces) {
    for (auto& p : pieces) reads_.push_back(std::move(p));
  }
  void failReadsWith(Error e) { readError_ = std::move(e); }
  void failWritesWith(Error e) { writeError_ = std::move(e); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    ++readCalls;
    if (reads_.empty()) {
      if (readError_) co_return *readError_;
      co_return Error::eof();
    }
    std::string& front = reads_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) reads_.pop_front();
    co_return n;
  }
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override {
    if (writeError_) co_return *writeError_;
    writes.emplace_back(data.data(), data.size());
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> shutdownSend() override { co_return Result<void>(); }
  void close() override { closed = true; }
  asio::any_io_executor executor() override { return ex_; }

  std::string written() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }

  std::vector<std::string> writes;
  int readCalls = 0;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::deque<std::string> reads_;
  std::optional<Error> readError_;
  std::optional<Error> writeError_;
};

// Runs one coroutine to its end on a fresh io_context and returns its value.
template <class T>
T runCo(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Reads a body to its end; returns the bytes and the error that ended it.
inline asio::awaitable<std::pair<std::string, Error>> readAll(BodyReader& b, std::size_t step = 4096) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = co_await b.read(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return std::make_pair(out, n.error());
    out.append(buf.data(), *n);
  }
}

}  // namespace quorvia::test
