/*
 * Turns a textual listen address into a bound, listening TCP acceptor, or into an error naming the
 * step that failed. The text is split into host and port, the port is resolved first, then the
 * host is parsed as a numeric IP. After that the socket is opened, configured, bound and set
 * listening in that order. One error code is shared by the socket steps and read when a failure
 * text is built.
 */
#include "listener/listenSocket.h"

#include <netdb.h>

#include <asio/ip/v6_only.hpp>

#include <cctype>
#include <cstdint>

namespace quorvia {

std::string systemErrorText(const std::error_code& ec) {
  std::string t = ec.message();
  // A second capital marks an acronym, so a message starting that way keeps its first letter.
  if (!t.empty() && std::isupper(static_cast<unsigned char>(t[0])) &&
      !(t.size() > 1 && std::isupper(static_cast<unsigned char>(t[1])))) {
    t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  }
  return t;
}

namespace {

// Reads a decimal port the way the address parser of the network layer does: saturating, so
// that huge numbers still come out as out of range rather than wrapping into it.
bool decimalPort(std::string_view s, std::int64_t& port) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Once n reaches 2^30 further digits are checked but not added, so n stays below about 1.1e10:
    // "99999999999" stops at 9999999999, still above 65535.
    if (n < (std::int64_t{1} << 30)) n = n * 10 + (c - '0');
  }
  port = neg ? -n : n;
  return true;
}

}  // namespace

Result<unsigned short> parseListenPort(std::string_view portText) {
  if (portText.empty()) return static_cast<unsigned short>(0);
  std::int64_t port = 0;
  if (decimalPort(portText, port)) {
    if (port < 0 || port > 65535) {
      return Error("address " + std::string(portText) + ": invalid port");
    }
    return static_cast<unsigned short>(port);
  }
  std::string name(portText);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // A lookup can return 0 and still find nothing, leaving found null, so both are tested. The port
  // arrives in network byte order.
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<unsigned short>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  return Error("lookup tcp/" + name + ": unknown port");
}

Result<asio::ip::tcp::acceptor> openListenSocket(asio::io_context& ioc, std::string_view address) {
  using asio::ip::tcp;
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:8080" gives
  // "[::1]" and "8080".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("listen tcp " + std::string(address) + ": address " + std::string(address) +
                 ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parseListenPort(address.substr(colon + 1));
  if (!port) return port.error().wrap("listen tcp");

  std::error_code ec;
  tcp::endpoint ep;
  bool wildcard = host.empty();
  if (!wildcard) {
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      return Error("listen tcp: lookup " + std::string(host) + ": only numeric hosts are served");
    }
    ep = tcp::endpoint(ip, *port);
  }

  tcp::acceptor acc(ioc);
  std::string opText;
  // Captures by reference, so it reports ec and ep as they stand when called; call it before ec is
  // cleared or reused.
  auto fail = [&](std::string_view step) {
    std::string where = wildcard ? ":" + std::to_string(*port)
                                 : (ep.address().is_v6() ? "[" + ep.address().to_string() + "]"
                                                         : ep.address().to_string()) +
                                       ":" + std::to_string(*port);
    return Error("listen tcp " + where + ": " + std::string(step) + ": " + systemErrorText(ec));
  };

  if (wildcard) {
    acc.open(tcp::v6(), ec);
    if (!ec) {
      // Must precede bind, after which the system no longer lets this option change. A failure
      // here also leads to the IPv4 fallback.
      acc.set_option(asio::ip::v6_only(false), ec);
      ep = tcp::endpoint(asio::ip::address_v6::any(), *port);
    }
    if (ec) {
      // No IPv6 (or no mapped addresses) on this host: serve IPv4 alone.
      std::error_code ignored;
      // An acceptor that is still open refuses a second open, so the IPv6 socket goes first.
      acc.close(ignored);
      ec.clear();
      acc.open(tcp::v4(), ec);
      ep = tcp::endpoint(asio::ip::address_v4::any(), *port);
    }
  } else {
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  // Failing to set address reuse is not fatal; bind decides whether the address can be had.
  ec.clear();
  acc.bind(ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acc;
}

}  // namespace quorvia
