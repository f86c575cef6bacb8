/*
 * Turns a proxy URL into the kind, host, port and credentials needed to reach the proxy, and
 * formats its address and Basic authorization value from them.
 */
#include "upstream/upstreamProxy.h"

#include <openssl/evp.h>

#include <vector>

namespace quorvia {

std::string UpstreamProxy::address() const {
  // A colon in the host marks an IPv6 literal: "::1" with port 1080 gives "[::1]:1080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string UpstreamProxy::proxyAuthorization() const {
  // The flag decides, not the text: an empty user and password still yield "Basic Og==".
  return hasCredentials ? basicCredentials(user, password) : std::string();
}

UpstreamProxy upstreamProxyOf(const Url& url) {
  UpstreamProxy p;
  std::string defaultPort = "0";
  if (url.scheme == "https") {
    p.kind = ProxyKind::Https;
    defaultPort = "443";
  } else if (url.scheme == "socks5") {
    p.kind = ProxyKind::Socks5;
    defaultPort = "1080";
  } else if (url.scheme == "http") {
    defaultPort = "80";
  }
  p.host = url.hostname();
  p.port = url.port().empty() ? defaultPort : url.port();
  p.hasCredentials = url.hasUser;
  p.user = url.user;
  p.password = url.password;
  return p;
}

Result<UpstreamProxy> parseUpstreamProxy(std::string_view urlText) {
  auto u = parseUrl(urlText);
  if (!u) return u.error();
  return upstreamProxyOf(*u);
}

std::string basicCredentials(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes need 9.
  std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  // n leaves out that NUL.
  return "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace quorvia
