/*
 * Builds and takes apart the texts that identify an upstream connection. targetAddress() makes a
 * "host:port" from a URL, the form that host() and port() split again, and keyInto() joins
 * address, scheme, proxy and WebSocket flag into the pool key.
 */
#include "upstream/connectMethod.h"

#include "http/byteClasses.h"
#include "http/url.h"

namespace quorvia {

namespace {

// Splits "host:port" / "[v6]:port" / "host".
void splitHostPort(const std::string& a, std::string& host, std::string& port) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string::npos) {
      host = a;
      port.clear();
      return;
    }
    host = a.substr(1, close - 1);
    // For "[::1]:443" the bracket closes at index 4, so the host is "::1" and the port text starts
    // at index 6.
    port = close + 1 < a.size() && a[close + 1] == ':' ? a.substr(close + 2) : "";
    return;
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos) {
    host = a;
    port.clear();
    return;
  }
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
}

}  // namespace

std::string ConnectMethod::host() const {
  std::string h, p;
  splitHostPort(address, h, p);
  return h;
}

std::string ConnectMethod::port() const {
  std::string h, p;
  splitHostPort(address, h, p);
  return p;
}

std::string ConnectMethod::key() const {
  std::string k;
  keyInto(k);
  return k;
}

void ConnectMethod::keyInto(std::string& k) const {
  k.clear();
  // The 4 covers three separators and the flag; a direct connection gives
  // "|https|a.example:443|-".
  k.reserve(proxy.size() + scheme.size() + address.size() + 4);
  k.append(proxy).push_back('|');
  k.append(scheme).push_back('|');
  k.append(address).push_back('|');
  k.push_back(webSocket ? 'w' : '-');
}

Result<std::string> targetAddress(const Url& url) {
  std::string host = url.hostname();
  bool ascii = true;
  // Read as unsigned, since a signed char would be negative for non-ASCII bytes and never reach
  // 0x80.
  for (unsigned char c : host) {
    if (c >= 0x80) ascii = false;
  }
  if (!ascii) {
    auto conv = idnaToAscii(host);
    if (!conv.ok()) return conv.error();
    host = std::move(conv.value());
  }
  std::string port = url.port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  // Brackets keep the colons of an IPv6 host apart from the one before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

bool isWebSocketRequest(const HeaderMap& h) {
  return headerHasToken(h, "Connection", "upgrade") && equalsIgnoreCase(h.get("Upgrade"), "websocket");
}

}  // namespace quorvia
