#include "common/memoryTrim.h"

#include <malloc.h>

#include <atomic>

#include "common/recycled.h"
#include "common/spareBuffers.h"

namespace quorvia {

namespace {

void glibcTrim() { ::malloc_trim(0); }

std::atomic<void (*)()> trimFn{glibcTrim};

}  // namespace

void trimFreeMemory() {
  // What this thread keeps for the next request pins pages that would otherwise be empty.
  recycling::releaseKept();
  spare::releaseKept();
  trimFn.load(std::memory_order_relaxed)();
}

void setMemoryTrim(void (*trim)()) { trimFn.store(trim ? trim : glibcTrim); }

}  // namespace quorvia
