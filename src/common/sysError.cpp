/*
 * Turns an errno value into readable text and joins it to an operation and a path.
 */
#include "common/sysError.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace quorvia {
namespace {

// strerror_r comes in two flavours; both overloads let whichever the C library declares compile.
[[maybe_unused]] const char* pickReason(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// This flavour may return a static string and leave the buffer untouched, so the returned pointer
// is used.
[[maybe_unused]] const char* pickReason(const char* text, const char*) { return text; }

}  // namespace

std::string reasonText(int err) {
  char buf[256] = {};
  const char* text = pickReason(strerror_r(err, buf, sizeof buf), buf);
  std::string out;
  if (text && *text) {
    out = text;
  } else {
    char num[32];
    std::snprintf(num, sizeof num, "errno %d", err);
    out = num;
  }
  // The errno fallback keeps the text from being empty here; the unsigned cast keeps tolower
  // defined for negative char values.
  out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error sysError(std::string_view operation, std::string_view path, int err) {
  std::string t;
  t.append(operation).append(" ").append(path).append(": ").append(reasonText(err));
  return Error(std::move(t));
}

}  // namespace quorvia
