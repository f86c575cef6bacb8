#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvia::test {

// A client socket to 127.0.0.1 with a time limit on every step. Bytes that arrive past what a
// read asked for are kept for the next read. The descriptor stays blocking, so that plain
// socket calls on fd() behave as usual.
class RawClient {
 public:
  RawClient() = default;
  // Connects within 5 s; connected() tells whether it did. receiveBuffer > 0: a socket that
  // holds little unread (set before connecting).
  explicit RawClient(int port, int receiveBuffer = 0);
  ~RawClient();
  RawClient(RawClient&& o) noexcept;
  RawClient& operator=(RawClient&& o) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false when the connection or `limit` stopped it first.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the peer ends the stream (or resets it) or `limit` passes.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the received bytes hold `needle`; returns them up to and including it, or
  // everything received when it did not come.
  std::string readUntil(const std::string& needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `n` bytes have arrived; fewer when the end or `limit` came first.
  std::string readBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the peer ended the stream within `limit` (no bytes pending before it).
  bool closedWithin(std::chrono::milliseconds limit);
  // Bytes received and not yet returned by a read.
  std::size_t pending() const { return pending_.size(); }

  void shutdownSend();
  // Orderly close (FIN).
  void close();
  // Abortive close: SO_LINGER 0 makes the kernel send RST instead of FIN.
  void reset();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace quorvia::test
