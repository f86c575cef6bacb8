#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvia {

// Digits only, 0 to 2^63-1 (a Content-Length as a head gives it). Overflow fails.
std::optional<std::int64_t> parseDecimalLength(std::string_view s);
// An optional "+" or "-", then digits, within the signed 64-bit range. Overflow fails.
std::optional<std::int64_t> parseSignedDecimal(std::string_view s);

}  // namespace quorvia
