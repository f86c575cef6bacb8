#include "common/splicePipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <asio/error.hpp>

namespace quorvia {

namespace {

// Large enough that one splice moves a good share of a large body (the default holds 64 KiB);
// the pages are the socket buffers' own and are held only while bytes sit in the pipe.
constexpr int kWantedSize = 256 * 1024;
// Open at once in the whole process, two descriptors each: past this, bodies are copied
// through memory, and the descriptors stay for client connections.
constexpr int kMaxOpen = 256;

std::atomic<int> openPipes{0};

void closeBoth(int readEnd, int writeEnd) {
  ::close(readEnd);
  ::close(writeEnd);
  openPipes.fetch_sub(1, std::memory_order_relaxed);
}

struct ThreadPipes {
  struct Kept {
    int readEnd;
    int writeEnd;
    std::size_t capacity;
  };
  std::vector<Kept> kept;

  ~ThreadPipes() {
    for (const Kept& k : kept) closeBoth(k.readEnd, k.writeEnd);
  }
};

thread_local ThreadPipes threadPipes;

}  // namespace

void SplicePipe::holdBackSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  blocked = true;
}

std::size_t spliceNow(int in, int out, std::size_t n, std::error_code& ec) {
  SplicePipe::holdBackSigpipe();
  for (;;) {
    const ssize_t k = ::splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (k > 0) return static_cast<std::size_t>(k);
    if (k == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = std::error_code(errno, std::system_category());
    return 0;
  }
}

std::optional<SplicePipe> SplicePipe::take() {
  ThreadPipes& t = threadPipes;
  if (!t.kept.empty()) {
    const ThreadPipes::Kept k = t.kept.back();
    t.kept.pop_back();
    return SplicePipe(k.readEnd, k.writeEnd, k.capacity);
  }
  if (openPipes.fetch_add(1, std::memory_order_relaxed) >= kMaxOpen) {
    openPipes.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    openPipes.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Refused when the user's pipe pages are used up: the default size still works.
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, kWantedSize);
  if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    closeBoth(fds[0], fds[1]);
    return std::nullopt;
  }
  return SplicePipe(fds[0], fds[1], static_cast<std::size_t>(size));
}

SplicePipe::SplicePipe(SplicePipe&& o) noexcept
    : readEnd_(std::exchange(o.readEnd_, -1)),
      writeEnd_(std::exchange(o.writeEnd_, -1)),
      capacity_(o.capacity_),
      held_(o.held_) {}

SplicePipe::~SplicePipe() {
  if (readEnd_ < 0) return;
  ThreadPipes& t = threadPipes;
  if (held_ == 0 && t.kept.size() < kKeptPerThread) {
    t.kept.push_back({readEnd_, writeEnd_, capacity_});
    return;
  }
  closeBoth(readEnd_, writeEnd_);
}

}  // namespace quorvia
