#include "http/headerLines.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "http/byteClasses.h"

namespace quorvia {

namespace {

// Trimming CR and LF as well gives what trimming blanks and tabs gives once they are blanks.
std::string_view trimForWire(std::string_view value) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return value;
}

// Copies `value` to `to`, CR and LF as blanks. A line end inside a value is rare: the copy is
// one block unless one is found.
void copyWireValue(char* to, std::string_view value) {
  if (value.empty()) return;  // its data may be null, which the copy must not be handed
  std::memcpy(to, value.data(), value.size());
  if (!std::memchr(value.data(), '\r', value.size()) &&
      !std::memchr(value.data(), '\n', value.size())) {
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (to[i] == '\r' || to[i] == '\n') to[i] = ' ';
  }
}

}  // namespace

void appendWireValue(std::string& out, std::string_view value) {
  value = trimForWire(value);
  const std::size_t at = out.size();
  out.resize(at + value.size());
  copyWireValue(out.data() + at, value);
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  value = trimForWire(value);
  // One growth of `out` for the whole line.
  const std::size_t at = out.size();
  out.resize(at + name.size() + 2 + value.size() + 2);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, ": ", 2);
  p += 2;
  copyWireValue(p, value);
  std::memcpy(p + value.size(), "\r\n", 2);
}

void appendHeaderLines(std::string& out, const HeaderMap& h, bool (*skip)(std::string_view)) {
  forEachSortedField(h, [&](const HeaderMap::Field& f) {
    if (!f.tokenName() || (skip && skip(f.name))) return;
    for (const auto& v : f.values) appendHeaderLine(out, f.name, v);
  });
}

}  // namespace quorvia
