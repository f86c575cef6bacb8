#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "http/headerMap.h"

namespace quorvia {

// Parses header field lines (line ends already removed, the closing empty line left out) into
// `out`, as for a message head (RFC 9112 section 5): a line that begins with a blank or a tab
// continues the line before it (joined with one blank); blanks and tabs around the value are
// dropped (only those: a CR left at the end of a line is a control byte in the value); a name
// of token bytes is brought into canonical spelling, a name with a blank in it
// is kept as received; a line with an empty name is skipped. Errors:
//   "malformed MIME header initial line: " + line   first line begins with a blank or tab
//   "malformed MIME header line: " + line           no colon, a name byte that is neither a
//                                                   token byte nor a blank, or a control byte
//                                                   other than tab in the value
// Shared by the request head, the upstream answer head and the trailer section of a chunked
// body.
Result<void> parseFieldLines(std::span<const std::string_view> lines, HeaderMap& out);

}  // namespace quorvia
