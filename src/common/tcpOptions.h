#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace quorvia {

// What every TCP connection of the proxy carries, to its clients and to the upstream server: no
// delay, and keep-alive probes after `idle` of silence, then one every `interval` (whole
// seconds, one at least). On a listening socket they pass on to each connection it accepts.
inline void setConnectionOptions(int fd, std::chrono::nanoseconds idle, std::chrono::nanoseconds interval) {
  auto seconds = [](std::chrono::nanoseconds d) {
    return static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  const int on = 1;
  const int idleSeconds = seconds(idle);
  const int intervalSeconds = seconds(interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
}

}  // namespace quorvia
