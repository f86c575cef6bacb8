#pragma once

#include <string_view>

namespace quorvia {

// Standard reason phrase of an HTTP status code, or "" for a code without one.
std::string_view statusText(int code);

// 100-199, 204 and 304 carry no body.
bool statusAllowsBody(int code);

}  // namespace quorvia
