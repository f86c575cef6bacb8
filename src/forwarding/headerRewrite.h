#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headerMap.h"

namespace quorvia {

// Headers that describe one connection rather than the message, in the order they are removed.
inline constexpr std::string_view kHopByHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Removes the headers named in "Connection" (pieces trimmed of blanks, tabs, CR and LF), then
// the fixed hop-by-hop list.
void removeHopByHop(HeaderMap& h);

// The names "Connection" lists, each trimmed of blanks, tabs, CR and LF; empty pieces skipped.
std::vector<std::string> connectionNames(const HeaderMap& h);

// The protocol a header section asks to switch to: empty unless "Connection" holds the token
// "Upgrade", then the first "Upgrade" value (which may itself be empty).
std::string upgradeType(const HeaderMap& h);

// True when the protocol name holds a byte outside the printable ASCII range.
bool invalidProtocolName(std::string_view p);

// The address part of "host:port" or "[v6]:port", brackets removed; nullopt when the text is
// not of that form.
std::optional<std::string> splitRemoteHost(std::string_view remoteAddr);

// Every value of `from` goes after the values `to` already holds, name by name in order.
void appendFields(HeaderMap& to, const HeaderMap& from);

// Sets "X-Forwarded-For" to one value: the existing values joined by ", " followed by the
// client's address, or the address alone when there were none.
void appendForwardedFor(HeaderMap& h, std::string_view clientAddr);

}  // namespace quorvia
