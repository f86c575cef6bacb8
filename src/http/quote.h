#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvia {

// The "%q" form used in log lines and error texts: double quotes around the text; backslash
// escapes for '"', '\\', control characters (\a \b \f \n \r \t \v, otherwise \xNN), bytes that
// are not valid UTF-8 (\xNN) and other non-printable characters (\uNNNN or \UNNNNNNNN);
// printable non-ASCII characters stay as they are.
std::string quote(std::string_view s);

// The same escapes without the quotes, so without the two that only the quotes need: '"' and
// '\\' stay as they are, like all printable text. Applied to a text that already holds quoted
// parts, it leaves those parts unchanged.
std::string escapeText(std::string_view s);

// Bytes from outside in a log line are cut after this many bytes of their escaped form, so
// that no input, however long, makes a long line.
inline constexpr std::size_t kLogValueLimit = 1024;

// escapeText() for a log line: cut after the first kLogValueLimit bytes of the escaped form,
// never inside one escape, and then marked with " ... [N bytes left out]", N counting the
// bytes of `s` not written. A text within the limit comes back as escapeText() gives it.
std::string logText(std::string_view s);
// quote() for a log line: its escaped content cut in the same way, the closing quote kept,
// the marker after it.
std::string logQuote(std::string_view s);

}  // namespace quorvia
