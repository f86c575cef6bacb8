#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace quorvia {

// Waits on elapsed time, so that a change of the wall clock during a wait neither shortens
// nor lengthens it. Tests put a fake in its place.
class ElapsedTimer {
 public:
  virtual ~ElapsedTimer() = default;
  // Blocks for `d` of elapsed time (at once when `d` is not positive). Returns false when
  // cancel() has been called, before or during the wait.
  virtual bool waitFor(std::chrono::nanoseconds d) = 0;
  // Ends the current wait and every later one. Any thread may call it.
  virtual void cancel() = 0;
};

// The real one: a steady-clock wait.
class SteadyTimer final : public ElapsedTimer {
 public:
  bool waitFor(std::chrono::nanoseconds d) override;
  void cancel() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

// The first local 00:00:00 strictly after `after` on `clock`'s local time. A midnight the
// local clock never shows is skipped; one it shows twice is met twice.
Clock::TimePoint nextDailyActivation(const Clock& clock, Clock::TimePoint after);

// Runs jobs at their activation times on the local clock, each run on a new thread of its
// own. Runs are neither serialised nor awaited; the scheduler writes nothing to any log.
class Scheduler {
 public:
  explicit Scheduler(Clock& clock = processClock());
  // For tests: the elapsed-time wait comes from `timer`, which must outlive the scheduler.
  Scheduler(Clock& clock, ElapsedTimer& timer);
  // Stops the scheduler's thread; job runs already started go on by themselves.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job under a schedule descriptor ("@daily"); returns its entry number (from 1).
  // Jobs are added before start().
  Result<int> addJob(std::string_view descriptor, std::function<void()> job);

  // Starts the scheduler's thread and returns at once. A second call does nothing.
  void start();

 private:
  struct Entry {
    int id = 0;
    std::function<void()> job;
    Clock::TimePoint next{};
    Clock::TimePoint prev{};
  };

  void run();

  Clock& clock_;
  SteadyTimer ownTimer_;
  ElapsedTimer& timer_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace quorvia
