#include "ProxyApplication.h"

int main(int argc, char** argv) {
  // Without arguments the process is the proxy; arguments only ask about it.
  if (argc > 1) return quorvia::answerCommandLine(argc, argv);
  return quorvia::runProxyApplication();
}
