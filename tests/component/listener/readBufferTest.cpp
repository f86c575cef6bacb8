// The connection's read buffer against a plain string that does the same: whatever mix of
// reads, partial consumption and giving back, the unread bytes stay exactly those read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "listener/readBuffer.h"

namespace quorvia::test {
namespace {

TEST(ReadBufferTest, KeepsTheUnreadBytesThroughGrowthCompactionAndRelease) {
  std::mt19937 rng(7);
  ReadBuffer buf;
  std::string model;
  char next = 'a';
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 8;
    if (op < 4) {
      // A read of up to `max` bytes that returns fewer or none: only what was committed counts.
      const std::size_t max = 1 + rng() % (op == 0 ? 9000 : 300);
      auto room = buf.prepare(max);
      ASSERT_EQ(room.size(), max);
      const std::size_t n = rng() % (max + 1);
      for (std::size_t i = 0; i < n; ++i) {
        room[i] = next;
        model.push_back(next);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      }
      buf.commit(n);
    } else if (op < 7) {
      const std::size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
      buf.consume(n);
      model.erase(0, n);
    } else if (op == 7 && rng() % 4 == 0) {
      buf.release();
      EXPECT_EQ(buf.capacity(), model.size());
    } else {
      buf.push('#');
      model.push_back('#');
    }
    ASSERT_EQ(buf.unread(), model) << "step " << step;
    ASSERT_EQ(buf.empty(), model.empty());
  }
  buf.consume(model.size());
  buf.release();
  EXPECT_EQ(buf.capacity(), 0u);
}

}  // namespace
}  // namespace quorvia::test
