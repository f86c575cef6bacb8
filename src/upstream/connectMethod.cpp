/*
 * Builds the "host:port" address of a URL, takes such an address apart again, and writes the text
 * that connections are pooled under. targetAddress puts brackets around a host with colons, and
 * splitHostPort relies on them to find the port. key() goes through keyInto, so both give the same
 * text.
 */
#include "upstream/connectMethod.h"

#include <algorithm>

#include "http/byteClasses.h"
#include "http/url.h"

namespace quorvia {

namespace {

// Splits "host:port" / "[v6]:port" / "host".
void splitHostPort(const std::string& a, std::string& host, std::string& port) {
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    // Without a closing bracket the whole text becomes the host and the port stays empty.
    if (close == std::string::npos) {
      host = a;
      port.clear();
      return;
    }
    host = a.substr(1, close - 1);
    // "[::1]:8080" gives "::1" and "8080"; anything but a colon after the bracket leaves the port
    // empty.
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
  k.reserve(proxy.size() + scheme.size() + address.size() + 4);
  k.append(proxy).push_back('|');
  k.append(scheme).push_back('|');
  k.append(address).push_back('|');
  k.push_back(webSocket ? 'w' : '-');
}

Result<std::string> targetAddress(const Url& url) {
  // Asked on every round trip: the host is split once and looked at in place.
  auto [host, port] = splitHostPort(url.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Outlives the branch below, as host may go on viewing it until the address is built.
  std::string converted;
  // Where char is signed, bytes from 0x80 up are negative and would fail the comparison without
  // the cast.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto conv = idnaToAscii(host);
    if (!conv.ok()) return conv.error();
    converted = std::move(conv.value());
    host = converted;
  }
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string address;
  if (bracket) address.push_back('[');
  address.append(host);
  if (bracket) address.push_back(']');
  address.push_back(':');
  address.append(port);
  return address;
}

bool isWebSocketRequest(const HeaderMap& h) {
  return headerHasToken(h, "Connection", "upgrade") && equalsIgnoreCase(h.get("Upgrade"), "websocket");
}

}  // namespace quorvia
