#pragma once

#include <string_view>

namespace quorvia {

// Letters, digits and "!#$%&'*+-.^_`|~".
bool isTokenByte(unsigned char c);
bool isToken(std::string_view s);  // non-empty and all token bytes
// Letters, digits and "!$%&'()*+,-.:;=[]_~".
bool isHostByte(unsigned char c);
// All but 0..31 and 127; tab allowed; 128 and above allowed.
bool isHeaderValueByte(unsigned char c);
bool isValidHeaderValue(std::string_view s);

// ASCII-only helpers used all over the HTTP code.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trimBlanksTabs(std::string_view s);  // " " and "\t" at both ends

}  // namespace quorvia
