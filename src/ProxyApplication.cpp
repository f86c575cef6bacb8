#include "ProxyApplication.h"

namespace quorvia {

int runProxyApplication() { return 0; }

Settings initConfig(const std::string&) { return {}; }

void startWebserver(const std::string&, const std::string&, const std::string&) {}

}  // namespace quorvia
