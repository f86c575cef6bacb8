#pragma once

#include <string>

#include "common/error.h"
#include "http/message.h"

namespace quorvia {

// Which requests may share a connection: the upstream proxy (its URL text, "" for a direct
// connection), the target scheme, the target address and whether the request is a WebSocket
// handshake (those get connections of their own).
struct ConnectMethod {
  std::string proxy;    // upstream proxy URL text, "" when direct
  std::string scheme;   // "http" or "https"
  std::string address;  // "host:port", an IPv6 literal in brackets, IDNA applied; may be ""
  bool webSocket = false;

  // The target host of `address` without port and brackets.
  std::string host() const;
  std::string port() const;
  // One text naming the pool key, for maps.
  std::string key() const;
  // The same text into `out`, reusing its storage.
  void keyInto(std::string& out) const;
};

// The target address of a URL: its host, IDNA applied when it holds non-ASCII characters
// (ASCII kept as written), a colon and the written port, else 80 for "http" and 443 for
// "https".
Result<std::string> targetAddress(const Url& url);

// True for a WebSocket handshake: "Connection" holds "upgrade" and "Upgrade" is "websocket".
bool isWebSocketRequest(const HeaderMap& h);

}  // namespace quorvia
