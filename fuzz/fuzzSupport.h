#pragma once
// What the fuzz targets share: how an input is cut into the reads a peer might produce, how
// a coroutine is run to its end, and a check that stops the run with a readable report.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "common/error.h"
#include "http/byteClasses.h"
#include "http/headerMap.h"
#include "http/stream.h"

namespace quorvia::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what);
  if (!a.empty()) std::fprintf(stderr, "--- first:\n%.*s\n", static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "--- second:\n%.*s\n", static_cast<int>(b.size()), b.data());
  std::abort();
}

inline void expectSame(const char* what, const std::string& a, const std::string& b) {
  if (a != b) fail(what, a, b);
}

// A small deterministic generator, so that an input always replays the same way.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<std::uint32_t>(s_ >> 16);
  }
  std::size_t upTo(std::size_t max) { return max == 0 ? 0 : 1 + next() % max; }  // 1..max

 private:
  std::uint64_t s_;
};

// How the bytes arrive: all at once, a byte at a time, or in pieces of varying size. The
// parsers must give the same result however the input is cut.
inline std::vector<std::string> splitInput(std::string_view data, std::uint32_t seed) {
  // Never an empty piece: a connection's read returns at least one byte.
  std::vector<std::string> out;
  Rng rng(seed >> 2);
  const std::size_t maxPiece[] = {0, 1, 16, 700};
  const std::size_t limit = maxPiece[seed & 3];
  while (!data.empty()) {
    const std::size_t n = limit == 0 ? data.size() : std::min(data.size(), rng.upTo(limit));
    out.emplace_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

// The input in one piece (none when it is empty).
inline std::vector<std::string> wholeInput(std::string_view data) { return splitInput(data, 0); }

// Sizes of the caller's reads: fixed, or varying from one byte up.
class ReadPlan {
 public:
  explicit ReadPlan(std::uint32_t seed, std::size_t fixed = 4096) : rng_(seed), fixed_(fixed) {
    mode_ = seed % 3;
  }
  std::size_t next() {
    switch (mode_) {
      case 0: return fixed_;
      case 1: return rng_.upTo(8);
      default: return rng_.upTo(5000);
    }
  }

 private:
  Rng rng_;
  std::size_t fixed_;
  unsigned mode_;
};

// Runs one coroutine to its end on `io`; an exception escaping it is a finding.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fail("exception escaped a parser", e.what());
    } catch (...) {
      fail("exception escaped a parser");
    }
  }
  if (!out) fail("coroutine did not finish");
  return std::move(*out);
}

// A connection that delivers the pieces one read each (at most the caller's buffer), then the
// end of the stream. Writes are dropped.
class PieceStream final : public ByteStream {
 public:
  PieceStream(asio::any_io_executor ex, std::vector<std::string> pieces)
      : ex_(std::move(ex)), pieces_(std::move(pieces)) {}

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    if (next_ == pieces_.size()) co_return Error::eof();
    const std::string& p = pieces_[next_];
    const std::size_t n = std::min(buf.size(), p.size() - offset_);
    std::copy_n(p.data() + offset_, n, buf.data());
    offset_ += n;
    if (offset_ == p.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return n;
  }
  asio::awaitable<Result<void>> writeAll(std::span<const char>) override { co_return Result<void>(); }
  asio::awaitable<Result<void>> shutdownSend() override { co_return Result<void>(); }
  void close() override {}
  asio::any_io_executor executor() override { return ex_; }

  // What no read has taken yet.
  std::string rest() const {
    std::string s;
    for (std::size_t i = next_; i < pieces_.size(); ++i) {
      s += i == next_ ? pieces_[i].substr(offset_) : pieces_[i];
    }
    return s;
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Reads a body to its end (or to `cap` bytes) in reads of the plan's sizes.
struct Drained {
  std::string data;
  std::string end;  // the error that ended it ("EOF" at a clean end), or "cap"
};
inline asio::awaitable<Drained> drainBody(BodyReader& body, ReadPlan& plan,
                                          std::size_t cap = std::size_t{1} << 20) {
  Drained out;
  std::vector<char> buf;
  for (;;) {
    buf.resize(plan.next());
    auto n = co_await body.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      out.end = n.error().text();
      co_return out;
    }
    if (*n == 0 || *n > buf.size()) fail("a body read returned a bad count");
    out.data.append(buf.data(), *n);
    if (out.data.size() > cap) {
      out.end = "cap";
      co_return out;
    }
  }
}

// A header map as text, names in byte order, one line per value; names that cannot go on the
// wire (not tokens) are left out when `tokensOnly`.
inline std::string mapText(const HeaderMap& h, bool tokensOnly = false) {
  std::string s;
  for (const auto* f : h.sorted()) {
    if (tokensOnly && !isToken(f->name)) continue;
    for (const auto& v : f->values) s.append(f->name).append(": ").append(v).append("\n");
  }
  return s;
}

inline std::string errorText(const Error& e) { return "error: " + e.text(); }

}  // namespace quorvia::fuzz
