#pragma once

#include "common/strand.h"

// A socket has one owner: the coroutine that runs on the socket's strand. Debug and sanitizer
// builds check at the entry of each owner's code that this thread is running that strand, so
// that a coroutine spawned on the wrong executor fails at once instead of racing a close
// under load.

namespace quorvia {

[[noreturn]] void strandViolation(const char* what, const char* file, int line);

}  // namespace quorvia

#if defined(QUORVIA_CHECK_STRANDS)
#define QUORVIA_ASSERT_STRAND(strand)                                                   \
  do {                                                                                  \
    if (!::quorvia::runningOn(strand))                                                  \
      ::quorvia::strandViolation(#strand, __FILE__, __LINE__);                          \
  } while (0)
#else
#define QUORVIA_ASSERT_STRAND(strand) ((void)0)
#endif
