#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/error.h"

namespace quorvia {

// The text of a system error as this system reports it: the C library's message with its first
// letter in lower case ("address already in use").
std::string systemErrorText(const std::error_code& ec);

// Port text of a listen address: "" is 0, a decimal number with an optional sign must lie in
// 0..65535, anything else is a service name looked up for TCP ("http" is 80). Errors:
// "address 99999: invalid port", "lookup tcp/NAME: unknown port".
Result<unsigned short> parseListenPort(std::string_view portText);

// Opens the listening socket for "host:port" (host empty for all interfaces): one IPv6
// wildcard socket that also takes IPv4 clients, or an IPv4 one where IPv6 is unavailable.
// Error texts start with "listen tcp", e.g. "listen tcp :8080: bind: address already in use".
Result<asio::ip::tcp::acceptor> openListenSocket(asio::io_context& ioc, std::string_view address);

}  // namespace quorvia
