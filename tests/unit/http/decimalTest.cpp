/*
 * Checks that decimal parsing refuses malformed or out-of-range text rather than returning a
 * partial or wrapped number.
 */
#include "http/decimal.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

TEST(Decimal, LengthsWithinRangeOnly) {
  EXPECT_EQ(parseDecimalLength("0"), 0);
  // The largest value accepted. Of those refused below, 18446744073709551617 is 2^64 + 1 and would
  // wrap to 1.
  EXPECT_EQ(parseDecimalLength("9223372036854775807"), INT64_MAX);
  // Values past the range fail instead of wrapping to a small length.
  for (const char* bad : {"9223372036854775808", "18446744073709551617", "20000000000000000000", "", "+5", "-1", "5 ", "0x10"})
    EXPECT_FALSE(parseDecimalLength(bad).has_value()) << bad;
}

TEST(Decimal, SignedRange) {
  EXPECT_EQ(parseSignedDecimal("-9223372036854775808"), INT64_MIN);
  // A leading plus is accepted here, unlike in parseDecimalLength.
  EXPECT_EQ(parseSignedDecimal("+42"), 42);
  for (const char* bad : {"-9223372036854775809", "9223372036854775808", "18446744073709551617", "-", "", "abc"})
    EXPECT_FALSE(parseSignedDecimal(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quorvia
