#include "common/spareBuffers.h"

#include <array>
#include <utility>

namespace quorvia::spare {

namespace {

constexpr std::size_t kKept = 16;
// Larger buffers (a long head, a large write buffer) are rare: not worth holding on to.
constexpr std::size_t kLargest = 64 * 1024;

struct Blocks {
  std::array<std::unique_ptr<char[]>, kKept> block;
  std::array<std::size_t, kKept> cap{};
  std::size_t n = 0;
};

struct Strings {
  std::array<std::string, kKept> s;
  std::size_t n = 0;
};

thread_local Blocks blocks;
thread_local Strings strings;

}  // namespace

std::unique_ptr<char[]> takeBlock(std::size_t min, std::size_t& cap) {
  auto& b = blocks;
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
  if (!block || cap > kLargest || b.n == kKept) return;
  b.block[b.n] = std::move(block);
  b.cap[b.n] = cap;
  ++b.n;
}

void takeString(std::string& s, std::size_t min) {
  auto& st = strings;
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
  auto& st = strings;
  if (s.capacity() > kLargest || st.n == kKept) {
    std::string().swap(s);
    return;
  }
  s.clear();
  st.s[st.n].swap(s);
  std::string().swap(s);
  ++st.n;
}

}  // namespace quorvia::spare
