#include "ProxyApplication.h"

#ifdef QUORVIA_WITH_MIMALLOC
#include <mimalloc.h>

#include "common/memoryTrim.h"
#endif

int main(int argc, char** argv) {
#ifdef QUORVIA_WITH_MIMALLOC
  // mimalloc keeps freed pages per thread: collecting the thread that runs it is what returns
  // them. Forced or not, a collection leaves the pages that still wait for their delay (below).
  quorvia::setMemoryTrim([] { mi_collect(true); });
  // Pages emptied as a burst of requests ends go back to the system at once. With the default
  // delay they wait for a later call into the heap to hand them back, and a proxy that falls
  // idle after a burst makes none: its idle connections then sit on the burst's memory.
  // Under steady load that costs some system calls, as pages are emptied and filled again: a
  // small price for an idle proxy that holds no burst's memory. The environment
  // (MIMALLOC_DECOMMIT_DELAY) still overrides it.
  mi_option_set_default(mi_option_decommit_delay, 0);
#endif
  // Without arguments the process is the proxy; arguments only ask about it.
  if (argc > 1) return quorvia::answerCommandLine(argc, argv);
  return quorvia::runProxyApplication();
}
