#include "upstream/connectStep.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace quorvia {

std::error_code startConnect(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep) {
  std::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.native_non_blocking(true, ec);
  if (ec) return ec;
  // The handshake's last ACK waits to leave with the first bytes sent, which follow at once (a
  // request, a proxy's greeting, a TLS hello). The server's end of the connection then appears
  // with bytes to read: the server is woken once instead of once for the accept and again for
  // the bytes, and the connect itself no longer wakes it. On a connecting socket the deferral
  // asks only that; unlike turning quick ACKs off, it leaves the ACKs of the answer as they are,
  // which a large answer on a new connection needs to speed up. Best effort: without it the
  // connection works the same.
  const int deferSeconds = 1;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) return {};
  // Interrupted, a non-blocking connect goes on by itself, as one in progress does.
  if (errno == EINPROGRESS || errno == EINTR) return asio::error::in_progress;
  return std::error_code(errno, asio::error::get_system_category());
}

std::error_code connectOutcome(asio::ip::tcp::socket& sock) {
  const int fd = sock.native_handle();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return std::error_code();
  if (errno != ENOTCONN) return std::error_code(errno, asio::error::get_system_category());
  int err = 0;
  len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return std::error_code(err, asio::error::get_system_category());
  return asio::error::in_progress;
}

}  // namespace quorvia
