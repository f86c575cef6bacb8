/*
 * Checks the splitting of comma-separated header values and the search for a token within one
 * value, which ignores ASCII case.
 */
#include "http/commaPieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia {
namespace {

TEST(CommaPieces, EveryPieceTrimmedOfBlanksAndTabs) {
  // There is one piece more than there are commas, so "a,,b ," gives four and an empty value gives
  // one empty piece.
  struct Row {
    std::string value;
    std::vector<std::string> pieces;
  } rows[] = {
      {"a", {"a"}},
      {"", {""}},
      {" \t ", {""}},
      {"a, b", {"a", "b"}},
      {"a,,b ,", {"a", "", "b", ""}},
      {",", {"", ""}},
      {"\tx y\t,\r\n", {"x y", "\r\n"}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> got;
    for (std::string_view piece : CommaPieces(r.value)) got.emplace_back(piece);
    EXPECT_EQ(got, r.pieces) << r.value;
  }
}

TEST(CommaPieces, ValueHasTokenLooksAtOneValue) {
  EXPECT_TRUE(valueHasToken("100-Continue", "100-continue"));
  EXPECT_TRUE(valueHasToken("foo, \t100-continue ", "100-continue"));
  EXPECT_FALSE(valueHasToken("100-continuex", "100-continue"));
  EXPECT_FALSE(valueHasToken("", "close"));
  // A non-ASCII token does not match even its own bytes.
  EXPECT_FALSE(valueHasToken("\xc3\xa9, x", "\xc3\xa9"));
}

}  // namespace
}  // namespace quorvia
