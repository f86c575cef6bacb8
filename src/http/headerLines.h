#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http/headerMap.h"

namespace quorvia {

// Appends `value` as it goes on the wire: CR and LF become blanks, and blanks, tabs, CRs and
// LFs at either end are left out. `value` may not be a view into `out`.
void appendWireValue(std::string& out, std::string_view value);
// Appends the header line "name: value" and CR LF, the value as appendWireValue writes it.
// Neither text may be a view into `out`: the line is copied after `out` has grown.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value);

// Calls `f(field)` for every field, sorted by name in byte order (stable); without allocating
// for a head of usual size.
template <class F>
void forEachSortedField(const HeaderMap& h, F&& f) {
  constexpr std::size_t kOnStack = HeaderMap::kSortInPlace;
  if (h.size() <= kOnStack) {
    std::array<const HeaderMap::Field*, kOnStack> order;
    h.sortedInto(std::span<const HeaderMap::Field*>(order.data(), h.size()));
    for (std::size_t i = 0; i < h.size(); ++i) f(*order[i]);
    return;
  }
  for (const HeaderMap::Field* p : h.sorted()) f(*p);
}

// Appends the fields as header lines, "Name: value" and CR LF for every value, sorted by name
// in byte order. Names that are not tokens never reach the wire, nor names `skip` picks.
void appendHeaderLines(std::string& out, const HeaderMap& h,
                       bool (*skip)(std::string_view name) = nullptr);

}  // namespace quorvia
