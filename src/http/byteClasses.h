#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvia {

namespace byteClassDetail {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Built once at compile time: the checks run for every byte of every head, so they are tables
// the compiler can inline rather than calls.
constexpr std::array<bool, 256> makeTable(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isAlnum(static_cast<unsigned char>(c));
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

inline constexpr auto kToken = makeTable("!#$%&'*+-.^_`|~");
inline constexpr auto kHost = makeTable("!$%&'()*+,-.:;=[]_~");

}  // namespace byteClassDetail

constexpr unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Letters, digits and "!#$%&'*+-.^_`|~".
inline bool isTokenByte(unsigned char c) { return byteClassDetail::kToken[c]; }

// Non-empty and all token bytes.
inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!byteClassDetail::kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Letters, digits and "!$%&'()*+,-.:;=[]_~".
inline bool isHostByte(unsigned char c) { return byteClassDetail::kHost[c]; }

// All but 0..31 and 127; tab allowed; 128 and above allowed.
inline bool isHeaderValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
bool isValidHeaderValue(std::string_view s);

// ASCII-only helpers used all over the HTTP code.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] &&
        lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
std::string_view trimBlanksTabs(std::string_view s);  // " " and "\t" at both ends

}  // namespace quorvia
