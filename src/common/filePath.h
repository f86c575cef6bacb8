#pragma once

#include <string>
#include <string_view>

namespace quorvia {

// The shortest path naming the same entry by lexical rules alone: doubled separators and "."
// elements removed, ".." folded into the element before it where there is one, no trailing
// separator; "" becomes ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; "./log/" and "a.log" give "log/a.log".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quorvia
