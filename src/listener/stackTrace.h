#pragma once

#include <cstddef>
#include <string>

namespace quorvia {

// The calling thread's call stack as text, one frame a line, at most `maxBytes` bytes.
std::string stackTrace(std::size_t maxBytes);

}  // namespace quorvia
