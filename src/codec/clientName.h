#pragma once

#include <string_view>

namespace quorvia {

// The word that names this system's HTTP client in front of its own error texts, e.g.
// "quorvia: too many 1xx informational responses". The transport uses the same constant for
// the texts it makes itself ("quorvia: HTTP/1.x transport connection broken: ...").
inline constexpr std::string_view kClientPrefix = "quorvia: ";

// The User-Agent of requests that carry no "User-Agent" entry at all (the requests this
// system makes itself, such as the tunnel request to an upstream proxy).
inline constexpr std::string_view kDefaultUserAgent = "quorvia-proxy/1.1";

}  // namespace quorvia
