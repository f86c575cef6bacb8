#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/spareBuffers.h"

using namespace quorvia;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeeps = false;  // checked builds keep no spare buffers
#else
constexpr bool kKeeps = true;
#endif

void drain() {
  std::size_t cap = 0;
  while (spare::takeBlock(0, cap)) {
  }
  std::string s;
  for (;;) {
    spare::takeString(s, 0);
    if (s.capacity() <= std::string().capacity()) break;
    std::string().swap(s);
  }
}

}  // namespace

TEST(SpareBuffers, BlocksComeBackLargeEnoughAndBounded) {
  if (!kKeeps) GTEST_SKIP() << "checked builds keep no spare buffers";
  drain();
  std::size_t cap = 0;
  EXPECT_EQ(spare::takeBlock(1, cap), nullptr);

  auto small = std::make_unique<char[]>(100);
  auto big = std::make_unique<char[]>(4096);
  char* const bigAt = big.get();
  spare::giveBlock(std::move(small), 100);
  spare::giveBlock(std::move(big), 4096);
  auto got = spare::takeBlock(1000, cap);
  EXPECT_EQ(got.get(), bigAt);
  EXPECT_EQ(cap, 4096u);
  EXPECT_EQ(spare::takeBlock(1000, cap), nullptr);  // the small one does not do
  EXPECT_NE(spare::takeBlock(50, cap), nullptr);

  // A huge block is not kept, and a burst leaves a bounded number behind.
  spare::giveBlock(std::make_unique<char[]>(1 << 20), 1 << 20);
  EXPECT_EQ(spare::takeBlock(0, cap), nullptr);
  for (int i = 0; i < 100; ++i) spare::giveBlock(std::make_unique<char[]>(64), 64);
  int kept = 0;
  while (spare::takeBlock(0, cap)) ++kept;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 100);
}

TEST(SpareBuffers, StringsKeepTheirStorageNotTheirBytes) {
  if (!kKeeps) GTEST_SKIP() << "checked builds keep no spare buffers";
  drain();
  std::string a(2000, 'x');
  const std::size_t aCap = a.capacity();
  spare::giveString(a);
  EXPECT_TRUE(a.empty());
  EXPECT_LT(a.capacity(), 100u);  // the storage went to the spares

  std::string b;
  spare::takeString(b, 5000);  // too small to serve: b stays as it was
  EXPECT_LT(b.capacity(), 100u);
  spare::takeString(b, 1000);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), aCap);
  std::string c;
  spare::takeString(c, 1);
  EXPECT_LT(c.capacity(), 100u);  // none left
}

TEST(SpareBuffers, ABlockGoesBackWithTheSizeItHas) {
  if (!kKeeps) GTEST_SKIP() << "checked builds keep no spare buffers";
  drain();
  char* first = nullptr;
  {
    const spare::Block b(100);  // none kept: a new one, large enough for any taker
    first = b.get();
    EXPECT_GE(b.cap, spare::kSmallestBlock);
  }
  {
    const spare::Block b(100);  // the kept one, with its size known
    EXPECT_EQ(b.get(), first);
    EXPECT_GE(b.cap, spare::kSmallestBlock);
  }
  // Back again with its true size, it serves a taker that needs all of it.
  std::size_t cap = 0;
  auto again = spare::takeBlock(spare::kSmallestBlock, cap);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(cap, spare::kSmallestBlock);
}
