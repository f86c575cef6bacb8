#pragma once

#include <string>
#include <string_view>

namespace quorvia {

// The "%q" form used in log lines and error texts: double quotes around the text; backslash
// escapes for '"', '\\', control characters (\a \b \f \n \r \t \v, otherwise \xNN), bytes that
// are not valid UTF-8 (\xNN) and other non-printable characters (\uNNNN or \UNNNNNNNN);
// printable non-ASCII characters stay as they are.
std::string quote(std::string_view s);

}  // namespace quorvia
