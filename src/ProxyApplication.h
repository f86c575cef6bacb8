#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvia {

using Settings = std::map<std::string, std::string>;

// The whole life of the process: log set-up, settings, start-up lines, daily job, serving.
// Returns the exit status (always 0).
int runProxyApplication();

// Answers a command line that has arguments: "--version" or "--help" prints to standard output
// and gives 0; "--check" (with "--offline" or not) runs the settings check (check/configCheck.h);
// anything else is one line on standard error and 2. None of them writes the log or serves.
int answerCommandLine(int argc, const char* const* argv);

// The settings file start-up reads, relative to the working directory.
inline constexpr const char* kSettingsFilePath = "./config/application.properties";

// One line (or 4096-byte piece of a line) of the settings file as start-up splits it: trimmed
// of white space, split at its first "=", key and value trimmed again. Only a Pair is stored.
struct SettingsLine {
  enum class Kind { Blank, NoEquals, EmptyKey, EmptyValue, Pair };
  Kind kind;
  std::string_view text;  // the trimmed line
  std::string_view key;
  std::string_view value;
};
SettingsLine splitSettingsLine(std::string_view line);

// Reads the settings file; never fails (failures are logged, what was read is kept).
Settings initConfig(const std::string& path);

// Builds the forwarding pieces and serves until the listener fails; logs why it ended.
void startWebserver(const std::string& serverUrl, const std::string& proxyPort,
                    const std::string& httpProxyUrl);

}  // namespace quorvia
