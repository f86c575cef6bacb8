#include "common/recycled.h"

#include <array>
#include <cstdint>

namespace quorvia::recycling {

namespace {

constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = kLargest / kStep + 1;
// What one thread keeps at most: enough for the requests a busy thread has in flight at once
// to find their blocks again, little against its connections' own memory.
constexpr std::size_t kKeptBytes = 512 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Checked builds hand every block back at once, so that a late access to it is caught.
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  std::array<FreeBlock*, kClasses> head{};
  std::size_t keptBytes = 0;
  // Set when the thread ends: what is freed after that (by objects destroyed later at exit)
  // goes straight back to the heap.
  bool ended = false;
  ~Lists() {
    ended = true;
    freeAll();
  }
  void freeAll() noexcept {
    for (auto& h : head) {
      while (h) {
        FreeBlock* next = h->next;
        ::operator delete(h);
        h = next;
      }
    }
    keptBytes = 0;
  }
};

thread_local Lists lists;

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t cls = (bytes + kStep - 1) / kStep;
  auto& l = lists;
  if (l.ended) return ::operator new(cls * kStep);
  if (FreeBlock* b = l.head[cls]) {
    l.head[cls] = b->next;
    l.keptBytes -= cls * kStep;
    return b;
  }
  return ::operator new(cls * kStep);
}

void releaseKept() noexcept { lists.freeAll(); }

void deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  const std::size_t cls = (bytes + kStep - 1) / kStep;
  auto& l = lists;
  if (!kKeep || l.ended || l.keptBytes + cls * kStep > kKeptBytes) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head[cls];
  l.head[cls] = b;
  l.keptBytes += cls * kStep;
}

}  // namespace quorvia::recycling
