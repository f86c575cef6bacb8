#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quorvia {

// A few freed buffers kept by each thread for the next request. A connection gives its
// buffers back while it idles, so that thousands of idle connections hold none; keeping some
// here saves the busy ones an allocation per request. Bounded: a burst of connections that
// all answer at once leaves no more than a handful behind.
namespace spare {

// A block of at least `min` bytes (its size in `cap`), or null when none is kept.
std::unique_ptr<char[]> takeBlock(std::size_t min, std::size_t& cap);
// Keeps `block` of `cap` bytes, or frees it.
void giveBlock(std::unique_ptr<char[]> block, std::size_t cap);

// The least a new block is made with: spares serve every taker (a client's read buffer, a
// body copy), and small ones that nobody else can use would crowd the larger ones out.
inline constexpr std::size_t kSmallestBlock = 4096;

// A block of at least `min` bytes, kept or new, that goes back to the spares when dropped.
struct Block {
  std::unique_ptr<char[]> p;
  std::size_t cap = 0;

  Block() = default;
  // In the body, not the member list: `cap` is declared after `p`, and its initializer would
  // run after takeBlock had set it.
  explicit Block(std::size_t min) {
    p = takeBlock(min, cap);
    if (!p) {
      cap = min < kSmallestBlock ? kSmallestBlock : min;
      p.reset(new char[cap]);
    }
  }
  Block(Block&&) = default;
  Block& operator=(Block&& o) noexcept {
    giveBlock(std::move(p), cap);
    p = std::move(o.p);
    cap = o.cap;
    return *this;
  }
  ~Block() { giveBlock(std::move(p), cap); }
  char* get() const { return p.get(); }
};

// An empty string with room for at least `min` bytes, when one is kept; else `s` stays.
void takeString(std::string& s, std::size_t min);
// Keeps the storage of the empty string `s` (which is left without any), or frees it.
void giveString(std::string& s);

// Frees what the calling thread keeps: once requests stop, nothing is gained by holding it.
void releaseKept();

}  // namespace spare
}  // namespace quorvia
