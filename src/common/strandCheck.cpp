/*
 * Reports a failed strand check on stderr with its source position, then aborts.
 */
#include "common/strandCheck.h"

#include <cstdio>
#include <cstdlib>

namespace quorvia {

void strandViolation(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: not running on the owning strand (%s)\n", file, line, what);
  std::abort();
}

}  // namespace quorvia
