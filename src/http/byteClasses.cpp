#include "http/byteClasses.h"

#include <array>

namespace quorvia {

namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Built once at compile time: the checks run for every byte of every request head.
constexpr std::array<bool, 256> makeTable(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isAlnum(static_cast<unsigned char>(c));
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr auto kToken = makeTable("!#$%&'*+-.^_`|~");
constexpr auto kHost = makeTable("!$%&'()*+,-.:;=[]_~");

constexpr unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool isTokenByte(unsigned char c) { return kToken[c]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool isHostByte(unsigned char c) { return kHost[c]; }

bool isHeaderValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool isValidHeaderValue(std::string_view s) {
  for (char c : s) {
    if (!isHeaderValueByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) != lowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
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
