#pragma once

#include <chrono>

namespace quorvia {

// A broken-down local time. month 1..12, day 1..31.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
};

// The one place the system reads the wall clock and the local time zone. Tests replace it to
// start the log, the daily scheduler and the retention routine at chosen instants.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Local time in the process's time zone (TZ), with its daylight-saving rules.
  virtual CivilTime toLocal(TimePoint t) const;
};

// The real clock.
Clock& systemClock();

// The clock every component reads unless given another. Defaults to systemClock().
Clock& processClock();
void setProcessClock(Clock* clock);  // nullptr restores the system clock

}  // namespace quorvia
