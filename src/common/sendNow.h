#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

namespace quorvia {

// Sends what the socket takes at once, without waiting. A write that fits the socket's buffer
// (nearly every head and short answer) then needs no asynchronous operation, no completion
// handler and no pass of the event loop. Returns the bytes sent: all of them, or fewer when the
// buffer filled up (the caller waits for the rest as usual). `ec` is set for a failure, the
// same code the asynchronous write would report. Only for the one coroutine that writes to the
// socket, with no asynchronous write of it pending.
inline std::size_t sendNow(int fd, std::span<const char> data, std::error_code& ec) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec = std::error_code(errno, std::system_category());
      break;
    }
    sent += static_cast<std::size_t>(n);
    // A short send means a full buffer: asking again would only be told so.
    if (sent < data.size()) break;
  }
  return sent;
}

}  // namespace quorvia
