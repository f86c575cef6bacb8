#pragma once

#include <string>
#include <string_view>

#include "http/headerMap.h"

namespace quorvia {

// Appends `value` as it goes on the wire: CR and LF become blanks, and blanks, tabs, CRs and
// LFs at either end are left out.
void appendWireValue(std::string& out, std::string_view value);

// Appends the fields as header lines, "Name: value" and CR LF for every value, sorted by name
// in byte order. Names that are not tokens never reach the wire, nor names `skip` picks.
void appendHeaderLines(std::string& out, const HeaderMap& h,
                       bool (*skip)(std::string_view name) = nullptr);

}  // namespace quorvia
