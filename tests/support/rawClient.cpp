#include "support/rawClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorvia::test {

using Clock = std::chrono::steady_clock;

namespace {

// Time left as a poll time-out. It is never negative, which poll would take as waiting without
// end, and at most 60000, so one wait lasts no longer than 60 s whatever the limit.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// One read with a time limit: >0 bytes, 0 end of stream, -1 error, -2 time-out.
long readOnce(int fd, std::string& out, Clock::time_point end) {
  char buf[65536];
  for (;;) {
    if (fd < 0) return -1;
    const int left = msLeft(end);
    if (left <= 0) return -2;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, left);
    if (pr == 0) return -2;
    if (pr < 0) {
      // A signal does not count as a failure; the next round computes the time left from the same
      // fixed end.
      if (errno == EINTR) continue;
      return -1;
    }
    // The descriptor is blocking, so MSG_DONTWAIT is what keeps recv from waiting past the limit
    // when poll reported data but none is there. That case gives EAGAIN and goes back to poll.
    const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return -1;
  }
}

}  // namespace

RawClient::RawClient(int port, int receiveBuffer) {
  // The connect does not block, so that a listener whose queue is full cannot hold the test
  // past the limit; the socket is made blocking again afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Done before connect because the window scale is settled in the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect makes the socket writable as well, so SO_ERROR has to tell whether it
    // succeeded.
    if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Set only here, so each early return above leaves connected() false.
  fd_ = fd;
}

RawClient::~RawClient() { close(); }

// The source is left with -1, so its destructor does not close the descriptor that moved here.
RawClient::RawClient(RawClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}

RawClient& RawClient::operator=(RawClient&& o) noexcept {
  // Without this test, assigning an object to itself would close its own connection.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

bool RawClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // With MSG_DONTWAIT a full send buffer shows up as EAGAIN, and the wait for room is then bound
    // by the deadline.
    const auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(end)) != 1) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  // For empty `bytes` the loop does not run, and the result just tells whether there is a
  // connection.
  return fd_ >= 0;
}

std::string RawClient::readAll(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string out = std::exchange(pending_, {});
  while (readOnce(fd_, out, end) > 0) {
  }
  return out;
}

std::string RawClient::readUntil(const std::string& needle, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string out = std::exchange(pending_, {});
  std::size_t from = 0;
  while (out.find(needle, from) == std::string::npos) {
    // A needle may straddle two reads, so the next search steps back by its length less one. With
    // 10 bytes held and a needle of 4, it starts at 7 and covers the last 3 old bytes.
    from = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
    if (readOnce(fd_, out, end) <= 0) break;
  }
  if (auto pos = out.find(needle, from); pos != std::string::npos) {
    // For needle "XY" in "abXYcd", "abXY" is returned and "cd" waits for the next read.
    pending_ = out.substr(pos + needle.size());
    out.resize(pos + needle.size());
  }
  return out;
}

std::string RawClient::readBytes(std::size_t n, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string out = std::exchange(pending_, {});
  while (out.size() < n) {
    if (readOnce(fd_, out, end) <= 0) break;
  }
  if (out.size() > n) {
    pending_ = out.substr(n);
    out.resize(n);
  }
  return out;
}

bool RawClient::closedWithin(std::chrono::milliseconds limit) {
  // Kept bytes came before any end of the stream, so the answer is false without touching the
  // socket.
  if (!pending_.empty()) return false;
  std::string out;
  const long r = readOnce(fd_, out, Clock::now() + limit);
  // Data that arrived instead of the end is not lost: the next read returns it.
  if (!out.empty()) pending_ = std::move(out);
  return r == 0 || r == -1;
}

void RawClient::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  // fd_ becomes -1 as the descriptor is closed, so a second call, or the destructor after it, does
  // nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void RawClient::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

}  // namespace quorvia::test
