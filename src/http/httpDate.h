#pragma once

#include <chrono>
#include <string>

namespace quorvia {

// IMF-fixdate in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT". Independent of the locale.
std::string formatHttpDate(std::chrono::system_clock::time_point t);
// The same, appended to `out`.
void appendHttpDate(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace quorvia
