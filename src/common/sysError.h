#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quorvia {

// The system's reason text for an errno value, first letter lower-cased
// ("permission denied", "no such file or directory").
std::string reasonText(int err);

// A failed file-system call as the log shows it: "open ./log/2024-05-01.log: permission denied".
Error sysError(std::string_view operation, std::string_view path, int err);

}  // namespace quorvia
