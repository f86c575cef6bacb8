#include "common/smallFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace quorvia {
namespace {

// Copies, moves, assignments and destruction keep exactly the captured objects alive that a
// live wrapper holds, for a callable kept in place and for one too large for that.
template <std::size_t Pad>
void checkLifetimes() {
  auto token = std::make_shared<int>(7);
  {
    std::array<char, Pad> pad{};
    SmallFunction<int(int)> f = [token, pad](int x) { return *token + x + pad.size() * 0; };
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_EQ(f(1), 8);

    SmallFunction<int(int)> copy = f;
    EXPECT_EQ(token.use_count(), 3);
    SmallFunction<int(int)> moved = std::move(f);
    EXPECT_FALSE(static_cast<bool>(f));
    EXPECT_EQ(token.use_count(), 3);
    EXPECT_EQ(moved(2), 9);

    copy = moved;  // the old target goes, the new one is copied
    EXPECT_EQ(token.use_count(), 3);
    copy = nullptr;
    EXPECT_EQ(token.use_count(), 2);
    copy = std::move(moved);
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_EQ(copy(3), 10);
    copy = copy;  // NOLINT: self-assignment keeps the target
    EXPECT_EQ(copy(0), 7);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SmallFunction, KeepsWhatItCapturesAliveExactlyAsLongAsNeeded) {
  checkLifetimes<8>();                                  // kept in place
  checkLifetimes<SmallFunction<void()>::kSize + 8>();   // on the heap
}

TEST(SmallFunction, PassesReferencesAndValuesThrough) {
  std::string seen;
  SmallFunction<void(const std::string&, std::string)> f = [&seen](const std::string& a, std::string b) {
    seen = a + b;
  };
  const std::string left = "left";
  f(left, "right");
  EXPECT_EQ(seen, "leftright");
  SmallFunction<void()> empty;
  EXPECT_FALSE(static_cast<bool>(empty));
}

}  // namespace
}  // namespace quorvia
