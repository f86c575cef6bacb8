#include "common/spareBuffers.h"

#include <array>
#include <utility>

namespace quorvia::spare {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Checked builds keep nothing, so that a late access to a given-back buffer is caught.
constexpr std::size_t kKept = 0;
#else
constexpr std::size_t kKept = 16;
#endif
// Larger buffers (a long head, a large write buffer) are rare: not worth holding on to.
constexpr std::size_t kLargest = 64 * 1024;

// `ended` is set when the thread ends: buffers given back after that (by objects destroyed
// later at exit) are simply freed.
struct Blocks {
  std::array<std::unique_ptr<char[]>, kKept + 1> block;
  std::array<std::size_t, kKept + 1> cap{};
  std::size_t n = 0;
  bool ended = false;
  ~Blocks() { ended = true; }
};

struct Strings {
  std::array<std::string, kKept + 1> s;
  std::size_t n = 0;
  bool ended = false;
  ~Strings() { ended = true; }
};

thread_local Blocks blocks;
thread_local Strings strings;

}  // namespace

std::unique_ptr<char[]> takeBlock(std::size_t min, std::size_t& cap) {
  auto& b = blocks;
  if (b.ended) return nullptr;
  for (std::size_t i = b.n; i-- > 0;) {
    if (b.cap[i] < min) continue;
    auto out = std::move(b.block[i]);
    cap = b.cap[i];
    --b.n;
    b.block[i] = std::move(b.block[b.n]);
    b.cap[i] = b.cap[b.n];
    return out;
  }
  return nullptr;
}

void giveBlock(std::unique_ptr<char[]> block, std::size_t cap) {
  auto& b = blocks;
  if (!block || cap > kLargest || b.n == kKept || b.ended) return;
  b.block[b.n] = std::move(block);
  b.cap[b.n] = cap;
  ++b.n;
}

void takeString(std::string& s, std::size_t min) {
  auto& st = strings;
  if (st.ended) return;
  for (std::size_t i = st.n; i-- > 0;) {
    if (st.s[i].capacity() < min) continue;
    s.swap(st.s[i]);
    s.clear();
    --st.n;
    st.s[i].swap(st.s[st.n]);
    std::string().swap(st.s[st.n]);
    return;
  }
}

void giveString(std::string& s) {
  // A string without storage of its own (only its inline room) gives nothing to keep.
  if (s.capacity() <= std::string().capacity()) return;
  auto& st = strings;
  if (s.capacity() > kLargest || st.n == kKept || st.ended) {
    std::string().swap(s);
    return;
  }
  s.clear();
  st.s[st.n].swap(s);
  std::string().swap(s);
  ++st.n;
}

void releaseKept() {
  auto& b = blocks;
  for (std::size_t i = 0; i < b.n; ++i) b.block[i].reset();
  b.n = 0;
  auto& st = strings;
  for (std::size_t i = 0; i < st.n; ++i) std::string().swap(st.s[i]);
  st.n = 0;
}

}  // namespace quorvia::spare
