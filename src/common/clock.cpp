/*
 * Supplies the wall clock and its conversion to local civil time. processClock reads a shared
 * atomic pointer that setProcessClock sets, and falls back to the one SystemClock while it is
 * null.
 */
#include "common/clock.h"

#include <atomic>
#include <ctime>

namespace quorvia {
namespace {

CivilTime fromTm(const std::tm& tm) {
  // A tm year of 124 and month of 0 become 2024 and 1.
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

std::time_t toTimeT(Clock::TimePoint t) {
  // Floor, not truncation towards zero, so that instants before 1970 read correctly too.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

std::atomic<Clock*> current{nullptr};

}  // namespace

CivilTime Clock::toLocal(TimePoint t) const {
  std::time_t tt = toTimeT(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fromTm(tm);
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Clock& processClock() {
  Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : systemClock();
}

// The clock is not owned: it must outlive its use by callers of processClock.
void setProcessClock(Clock* clock) { current.store(clock, std::memory_order_release); }

}  // namespace quorvia
