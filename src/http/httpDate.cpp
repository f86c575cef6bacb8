/*
 * Turns a point in time into the GMT date text used in HTTP headers; one function appends it to
 * the caller's string and the other wraps that with a fresh string.
 */
#include "http/httpDate.h"

#include <fmt/format.h>

#include <iterator>

namespace quorvia {

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
  std::string out;
  appendHttpDate(out, t);
  return out;
}

void appendHttpDate(std::string& out, std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Calendar arithmetic instead of gmtime: no locale, no time-zone state, thread-safe.
  const auto secs = floor<seconds>(t);
  // floor rounds towards the past, so one second before the epoch gives 31 Dec 1969 with 23:59:59
  // left over, and the time of day is never negative.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const weekday wd{day};
  // c_encoding() numbers Sunday as 0, which is the order of kDays. Months count from 1, so the
  // index into kMonths is one less.
  fmt::format_to(std::back_inserter(out), "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace quorvia
