/*
 * Parses whole strings of decimal digits into 64-bit integers, returning nullopt for empty,
 * malformed or out-of-range text.
 */
#include "http/decimal.h"

namespace quorvia {
namespace {

// Digits only; fails rather than wrap once the value passes `limit`.
std::optional<std::uint64_t> parseDigits(std::string_view s, std::uint64_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d > limit without overflowing: with limit 25 and n 2, digit 5 passes and 6
    // fails.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);

}  // namespace

std::optional<std::int64_t> parseDecimalLength(std::string_view s) {
  auto n = parseDigits(s, kMax);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto n = parseDigits(s, neg ? kMax + 1 : kMax);
  if (!n) return std::nullopt;
  // 2^63 does not fit in int64_t, so n - 1 is negated instead; for "-0" it wraps to -1, giving 1 -
  // 1 = 0.
  return neg ? -static_cast<std::int64_t>(*n - 1) - 1 : static_cast<std::int64_t>(*n);
}

}  // namespace quorvia
