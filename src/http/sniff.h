#pragma once

#include <span>
#include <string_view>

namespace quorvia {

// The content type of a body that came without one, judged from at most its first 512 bytes
// by the fixed signature table of the answer writer; "application/octet-stream" when nothing
// matches.
std::string_view detectContentType(std::span<const char> data);

}  // namespace quorvia
