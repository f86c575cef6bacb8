#pragma once

#include <string>

#include <asio/ip/tcp.hpp>

namespace quorvia {

// "1.2.3.4:5678" or "[2001:db8::1]:5678"; an IPv4-mapped IPv6 address reads as plain IPv4, as
// for a client that came in over the dual-stack socket.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace quorvia
