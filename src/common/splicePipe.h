#pragma once

#include <cstddef>
#include <optional>

namespace quorvia {

// A pipe through which splice(2) moves body bytes from one socket to another inside the
// kernel, never through this process's memory. Each thread keeps a few for the next body; one
// that still holds bytes (a copy that broke off in the middle) is closed instead.
class SplicePipe {
 public:
  // One of the thread's kept pipes, or a new one; none when the system gives none or the
  // process already has its share of them open.
  static std::optional<SplicePipe> take();
  // Call on the thread that splices into a socket, right before: a splice into a socket its
  // peer has closed raises SIGPIPE, and splice, unlike send, has no flag to say no. The thread
  // holds the signal blocked from then on; a raised one stays pending there, doing nothing.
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

}  // namespace quorvia
