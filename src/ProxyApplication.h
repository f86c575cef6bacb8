#pragma once

#include <map>
#include <string>

#include "common/error.h"

namespace quorvia {

using Settings = std::map<std::string, std::string>;

// The whole life of the process: log set-up, settings, start-up lines, daily job, serving.
// Returns the exit status (always 0).
int runProxyApplication();

// Reads the settings file; never fails (failures are logged, what was read is kept).
Settings initConfig(const std::string& path);

// Builds the forwarding pieces and serves until the listener fails; logs why it ended.
void startWebserver(const std::string& serverUrl, const std::string& proxyPort,
                    const std::string& httpProxyUrl);

}  // namespace quorvia
