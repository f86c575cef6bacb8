#include "http/headerLines.h"

#include <algorithm>
#include <cstddef>

#include "http/byteClasses.h"

namespace quorvia {

void appendWireValue(std::string& out, std::string_view value) {
  // Trimming CR and LF as well gives what trimming blanks and tabs gives once they are blanks.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  const std::size_t at = out.size();
  out.append(value);
  // A line end inside a value is rare: look for one before rewriting anything.
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void appendHeaderLines(std::string& out, const HeaderMap& h, bool (*skip)(std::string_view)) {
  forEachSortedField(h, [&](const HeaderMap::Field& f) {
    if (!isToken(f.name) || (skip && skip(f.name))) return;
    for (const auto& v : f.values) {
      out.append(f.name).append(": ");
      appendWireValue(out, v);
      out.append("\r\n");
    }
  });
}

}  // namespace quorvia
