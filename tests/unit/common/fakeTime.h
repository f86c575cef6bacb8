#pragma once

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/clock.h"

namespace quorvia::test {

// Sets TZ for the life of the object and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// Date and time of day as the C library's broken-down form.
inline std::tm civilTm(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return tm;
}

// The instant at which the local clock of the current TZ reads the given time (the earlier one
// where it reads it twice).
inline Clock::TimePoint localTime(int y, int mo, int d, int h, int mi, int s,
                                  std::chrono::milliseconds extra = {}) {
  std::tm tm = civilTm(y, mo, d, h, mi, s);
  tm.tm_isdst = -1;
  std::time_t t = ::mktime(&tm);
  return std::chrono::system_clock::from_time_t(t) + extra;
}

}  // namespace quorvia::test
