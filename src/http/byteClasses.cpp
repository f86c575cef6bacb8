#include "http/byteClasses.h"

#include <cstdint>
#include <cstring>

namespace quorvia {

bool isValidHeaderValue(std::string_view s) {
  // Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7F is fine as it
  // is; only a word that has one (a tab, most likely) is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x80 * kOnes;
  auto wordAt = [&](std::size_t at) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + at, 8);
    const std::uint64_t below20 = (x - 0x20 * kOnes) & ~x & kHigh;
    const std::uint64_t del = x ^ (0x7f * kOnes);
    const std::uint64_t is7f = (del - kOnes) & ~del & kHigh;
    if ((below20 | is7f) == 0) return true;
    for (std::size_t j = at; j < at + 8; ++j) {
      if (!isHeaderValueByte(static_cast<unsigned char>(s[j]))) return false;
    }
    return true;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (!wordAt(i)) return false;
  }
  // The rest of a value of eight bytes or more is the end of its last eight, looked at again
  // as one word rather than byte by byte.
  if (i < s.size() && s.size() >= 8) return wordAt(s.size() - 8);
  for (; i < s.size(); ++i) {
    if (!isHeaderValueByte(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string_view trimBlanksTabs(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace quorvia
