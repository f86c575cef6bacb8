#pragma once

#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace quorvia::test {

// A wall clock that stands still until the test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint t = {}) : t_(t.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(TimePoint::duration(t_.load())); }
  void set(TimePoint t) { t_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    t_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> t_;
};

}  // namespace quorvia::test
