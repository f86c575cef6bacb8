#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/recycled.h"

using namespace quorvia;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kReuses = false;  // checked builds free every block at once
#else
constexpr bool kReuses = true;
#endif

}  // namespace

TEST(Recycled, FreedBlocksServeTheSameSizeClassAgain) {
  void* a = recycling::allocate(100);
  std::memset(a, 0xab, 100);  // the whole block is usable
  recycling::deallocate(a, 100);
  void* b = recycling::allocate(97);  // same 16-byte class
  if (kReuses) EXPECT_EQ(b, a);
  void* c = recycling::allocate(200);  // another class: never the freed block of 100
  EXPECT_NE(c, b);
  recycling::deallocate(b, 97);
  recycling::deallocate(c, 200);

  // Larger blocks come from the heap and go back there.
  void* big = recycling::allocate(recycling::kLargest + 1);
  std::memset(big, 0, recycling::kLargest + 1);
  recycling::deallocate(big, recycling::kLargest + 1);
}

TEST(Recycled, SharedObjectsAndBlocksFreedOnAnotherThread) {
  auto s = makeRecycled<std::string>(300, 'x');
  EXPECT_EQ(s->size(), 300u);
  std::vector<int, Recycled<int>> v(50, 7);
  EXPECT_EQ(v[49], 7);

  // Freed on another thread, a block joins that thread's lists; nothing is lost or doubled.
  void* p = recycling::allocate(64);
  std::thread([p] {
    recycling::deallocate(p, 64);
    void* q = recycling::allocate(64);
    if (kReuses) EXPECT_EQ(q, p);
    recycling::deallocate(q, 64);
  }).join();
}
