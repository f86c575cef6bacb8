#pragma once

#include <string>

namespace quorvia::test {

// What a log line shows of one byte from outside, next to printable text: the backslash
// escape of a quoted string, without the quotes.
inline std::string escapedByte(unsigned char b) {
  switch (b) {
    case '\a': return R"(\a)";
    case '\b': return R"(\b)";
    case '\f': return R"(\f)";
    case '\n': return R"(\n)";
    case '\r': return R"(\r)";
    case '\t': return R"(\t)";
    case '\v': return R"(\v)";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string("\\x") + kHex[b >> 4] + kHex[b & 0xF];
    }
  }
}

}  // namespace quorvia::test
