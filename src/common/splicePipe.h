#pragma once

#include <cstddef>
#include <optional>
#include <system_error>

namespace quorvia {

// A pipe through which splice(2) moves body bytes from one socket to another inside the
// kernel, never through this process's memory. Each thread keeps a few for the next body; one
// that still holds bytes (a copy that broke off in the middle) is closed instead.
class SplicePipe {
 public:
  // Kept per thread for the next body: one for each body that may be copied at the same time,
  // up to a few.
  static constexpr std::size_t kKeptPerThread = 4;

  // One of the thread's kept pipes, or a new one; none when the system gives none or the
  // process already has its share of them open.
  static std::optional<SplicePipe> take();
  // Called by spliceNow on its thread: a splice into a socket its peer has closed raises
  // SIGPIPE, and splice, unlike send, has no flag to say no. The thread holds the signal
  // blocked from then on; a raised one stays pending there, doing nothing.
  static void holdBackSigpipe();

  SplicePipe(SplicePipe&& o) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  SplicePipe& operator=(SplicePipe&&) = delete;
  ~SplicePipe();

  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes moved in and not yet out again: a pipe left holding some is not kept.
  void filled(std::size_t n) { held_ += n; }
  void drained(std::size_t n) { held_ -= n; }

 private:
  SplicePipe(int readEnd, int writeEnd, std::size_t capacity)
      : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}

  int readEnd_;
  int writeEnd_;
  std::size_t capacity_;
  std::size_t held_ = 0;
};

// One splice(2) of at most `n` bytes from `in` to `out` (a socket and a pipe, either way), as
// sendNow is for a send: without waiting, SIGPIPE held back. Returns the bytes moved; none with
// `ec` unset when a side must be waited for; `ec` set for a failure, asio::error::eof when the
// input has ended.
std::size_t spliceNow(int in, int out, std::size_t n, std::error_code& ec);

// splice waits or not by the socket's own mode, whatever the call's flags say; asio makes a
// socket non-blocking at its first asynchronous operation, which a splice may come before.
template <class Socket>
void makeSpliceable(Socket& s, std::error_code& ec) {
  if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
}

}  // namespace quorvia
