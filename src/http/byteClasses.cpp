#include "http/byteClasses.h"

namespace quorvia {

bool isValidHeaderValue(std::string_view s) {
  for (char c : s) {
    if (!isHeaderValueByte(static_cast<unsigned char>(c))) return false;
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
