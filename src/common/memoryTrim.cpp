#include "common/memoryTrim.h"

#include <malloc.h>

#include <atomic>

namespace quorvia {

namespace {

void glibcTrim() { ::malloc_trim(0); }

std::atomic<void (*)()> trimFn{glibcTrim};

}  // namespace

void trimFreeMemory() { trimFn.load(std::memory_order_relaxed)(); }

void setMemoryTrim(void (*trim)()) { trimFn.store(trim ? trim : glibcTrim); }

}  // namespace quorvia
