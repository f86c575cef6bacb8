#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "http/stream.h"

namespace quorvia {

// One SOCKS5 connect request (RFC 1928; RFC 1929 for a user name and password).
struct Socks5Connect {
  std::string proxyAddress;   // the proxy's IP address and port, for error texts
  std::string targetAddress;  // host:port as the transport names the target, for error texts
  std::string targetHost;     // without brackets: an IPv4 or IPv6 literal, or a name
  std::string targetPort;
  bool hasCredentials = false;
  std::string user;
  std::string password;
};

// Runs the greeting, the authentication the proxy picks and the connect request on `s`, on
// its strand. Afterwards `s` carries the target's bytes. Every failure reads
// "socks connect tcp PROXY->TARGET: " and the reason; when `cancel` fires, the reason is the
// cancellation's error and the exchange has ended. The caller owns `s` and closes it after a
// failure.
asio::awaitable<Result<void>> socks5Connect(ByteStream& s, const Socks5Connect& rq,
                                            std::shared_ptr<CancelSignal> cancel);

// The text of a SOCKS5 reply code other than success.
std::string socks5ReplyText(unsigned code);

}  // namespace quorvia
