#pragma once

#include <map>
#include <string>

#include "common/error.h"

namespace quorvia {

using Settings = std::map<std::string, std::string>;

// The whole life of the process: log set-up, settings, start-up lines, daily job, serving.
// Returns the exit status (always 0).
int runProxyApplication();

// Answers a command line that has arguments: "--version" or "--help" prints to standard output
// and gives 0; anything else is one line on standard error and 2. Touches neither the settings
// nor the log, and serves nothing.
int answerCommandLine(int argc, const char* const* argv);

// Reads the settings file; never fails (failures are logged, what was read is kept).
Settings initConfig(const std::string& path);

// Builds the forwarding pieces and serves until the listener fails; logs why it ended.
void startWebserver(const std::string& serverUrl, const std::string& proxyPort,
                    const std::string& httpProxyUrl);

}  // namespace quorvia
