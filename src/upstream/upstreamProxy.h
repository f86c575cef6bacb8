#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "http/url.h"

namespace quorvia {

// How an upstream proxy is spoken to, by the scheme of its URL.
enum class ProxyKind {
  Http,    // "http", and every other scheme (socks5h and socks4 included): plain TCP
  Https,   // an HTTP proxy reached over TLS
  Socks5,  // RFC 1928, with RFC 1929 for a user name and password
};

// The upstream proxy of a connection, as its URL names it.
struct UpstreamProxy {
  ProxyKind kind = ProxyKind::Http;
  std::string host;  // ASCII (the URL parser applies IDNA), no brackets; may be empty
  // Written in the URL, else 80, 443 or 1080 by kind; "0" for another scheme without one, so
  // that connecting fails rather than guessing a port.
  std::string port;
  // The URL has user information: a user name (maybe empty) and a password (maybe empty),
  // both percent-decoded.
  bool hasCredentials = false;
  std::string user;
  std::string password;

  // host:port, an IPv6 literal in brackets.
  std::string address() const;
  // "Basic " and the Base64 of user:password, or "" without credentials.
  std::string proxyAuthorization() const;
};

UpstreamProxy upstreamProxyOf(const Url& url);
// The proxy URL text as the proxy selection gives it; a text that does not parse fails with
// the parser's error.
Result<UpstreamProxy> parseUpstreamProxy(std::string_view urlText);

// "Basic " and the standard Base64 with padding of user ":" password (RFC 7617).
std::string basicCredentials(std::string_view user, std::string_view password);

}  // namespace quorvia
