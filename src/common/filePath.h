#pragma once

#include <string>
#include <string_view>

namespace quorvia {

// Calls `visit` with every element of `path` between "/" separators in order, leaving out
// empty elements (doubled, leading or trailing separators) and ".".
template <class Visit>
void forEachPathElement(std::string_view path, Visit visit) {
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    visit(part);
  }
}

// The shortest path naming the same entry by lexical rules alone: doubled separators and "."
// elements removed, ".." folded into the element before it where there is one, no trailing
// separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; "./log/" and "a.log" give "log/a.log".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quorvia
