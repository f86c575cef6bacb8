#include "ProxyApplication.h"

#ifdef QUORVIA_WITH_MIMALLOC
#include <mimalloc.h>

#include "common/memoryTrim.h"
#endif

int main(int argc, char** argv) {
#ifdef QUORVIA_WITH_MIMALLOC
  // mimalloc keeps freed pages per thread: collecting the thread that runs it is what returns
  // them (forced, so that pages waiting for their delay go too).
  quorvia::setMemoryTrim([] { mi_collect(true); });
#endif
  // Without arguments the process is the proxy; arguments only ask about it.
  if (argc > 1) return quorvia::answerCommandLine(argc, argv);
  return quorvia::runProxyApplication();
}
