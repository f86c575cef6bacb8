#include "codec/fieldLines.h"

#include <string>

#include "http/byteClasses.h"

namespace quorvia {

Result<void> parseFieldLines(std::span<const std::string_view> lines, HeaderMap& out) {
  if (lines.empty()) return {};
  if (!lines[0].empty() && (lines[0][0] == ' ' || lines[0][0] == '\t')) {
    return Error("malformed MIME header initial line: " + std::string(lines[0]));
  }
  // Every name and value is a piece of some line: room for all of them at once, and for the
  // few fields a proxy adds to a head it passes on (forwarding, date, framing).
  constexpr std::size_t kAddedBytes = 128;
  constexpr std::size_t kAddedFields = 4;
  std::size_t bytes = 0;
  for (auto l : lines) bytes += l.size();
  out.reserve(bytes + kAddedBytes, lines.size() + kAddedFields);
  std::size_t i = 0;
  std::string joined;
  while (i < lines.size()) {
    std::string_view first = lines[i++];
    const std::size_t colonInLine = first.find(':');
    if (colonInLine == std::string_view::npos) {
      return Error("malformed MIME header line: " + std::string(first));
    }
    // Only blanks and tabs are trimmed: a CR still here (a line ended by CR CR LF) is part of
    // the line, and the value check refuses it like any other control byte.
    std::string_view kv = trimBlanksTabs(first);
    // Trimming stops short of the colon, which is no blank; a folded line is joined behind the
    // trimmed first line. Either way the colon stays where it was, less what went in front.
    const std::size_t colon = colonInLine - static_cast<std::size_t>(kv.data() - first.data());
    auto continues = [&] {
      return i < lines.size() && !lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t');
    };
    if (continues()) {
      // Only a folded line is copied; a plain one is looked at in place.
      joined.assign(kv);
      while (continues()) {
        // A continuation of white space alone adds nothing, not even the joining blank, which
        // would otherwise be left at the end of the value.
        std::string_view more = trimBlanksTabs(lines[i++]);
        if (more.empty()) continue;
        joined.push_back(' ');
        joined.append(more);
      }
      kv = joined;
    }

    std::string_view name = kv.substr(0, colon);
    std::string_view value = kv.substr(colon + 1);
    // The map needs the name's key and id anyway; a well-known name is all letters and "-",
    // so only the other names are looked at byte by byte.
    const std::uint64_t key = fieldKey(name);
    const FieldId id = fieldIdOf(name, key);
    bool hasBlank = false;
    for (unsigned char c : id == FieldId::kOther ? name : std::string_view()) {
      if (isTokenByte(c)) continue;
      if (c == ' ') {
        hasBlank = true;
        continue;
      }
      return Error("malformed MIME header line: " + std::string(kv));
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!isValidHeaderValue(value)) return Error("malformed MIME header line: " + std::string(kv));
    // A line with an empty name carries nothing we could name; it is skipped.
    if (name.empty()) continue;
    // A token name goes in canonical, so add() finds its earlier lines; a name with a blank is
    // a spelling of its own.
    if (hasBlank) {
      out.addRaw(name, value);
    } else {
      out.add(name, key, id, value);
    }
  }
  return {};
}

}  // namespace quorvia
