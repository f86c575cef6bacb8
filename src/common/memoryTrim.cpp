#include "common/memoryTrim.h"

#include <malloc.h>

#include <atomic>

#include <asio/detail/memory.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include "common/recycled.h"
#include "common/spareBuffers.h"

namespace quorvia {

namespace {

void glibcTrim() { ::malloc_trim(0); }

std::atomic<void (*)()> trimFn{glibcTrim};

using asio::detail::thread_info_base;

// asio keeps a few freed blocks per thread and purpose (operations, coroutine frames) for the
// next ones, and has no call to let them go. Asking for one byte takes out any block it keeps,
// so as many requests as it has places, each block freed at once, empty its places (a place
// already empty costs a small block made and freed). After a burst those blocks, each in a page
// of its own size, pin pages that are otherwise free.
template <class Purpose>
void dropAsioKept(thread_info_base* thread) {
  for (int i = 0; i < Purpose::cache_size; ++i) {
    asio::aligned_delete(thread_info_base::allocate(Purpose(), thread, 1));
  }
}

// The calling thread's, when it runs an event loop (only there does asio keep any).
void dropAsioKept() {
  thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (!thread) return;
  dropAsioKept<thread_info_base::default_tag>(thread);
  dropAsioKept<thread_info_base::awaitable_frame_tag>(thread);
  dropAsioKept<thread_info_base::executor_function_tag>(thread);
  dropAsioKept<thread_info_base::cancellation_signal_tag>(thread);
  dropAsioKept<thread_info_base::parallel_group_tag>(thread);
}

}  // namespace

void trimFreeMemory() {
  // What this thread keeps for the next request pins pages that would otherwise be empty.
  recycling::releaseKept();
  spare::releaseKept();
  dropAsioKept();
  trimFn.load(std::memory_order_relaxed)();
}

void setMemoryTrim(void (*trim)()) { trimFn.store(trim ? trim : glibcTrim); }

}  // namespace quorvia
