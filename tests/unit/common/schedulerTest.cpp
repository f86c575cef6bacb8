/*
 * Checks when daily jobs fire, first as a pure calculation from an instant to the next local
 * midnight, then through a running scheduler. The scheduler tests replace both the wall clock and
 * the elapsed wait, so a day passes without real waiting. A typical test reads the requested
 * duration with awaitWait, moves the clock, then releases the wait with finishWait. The clock has
 * to move before the release, because the scheduler compares it with the due midnight on waking.
 * One last test uses real elapsed time.
 */
#include "common/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakeTime.h"
#include "support/fakeClock.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::localTime;
using test::ScopedTz;

// timegm reads the fields as UTC whatever TZ is set, so table rows mean the same instant under
// each zone. time_t holds whole seconds here, hence the separate milliseconds.
Clock::TimePoint utc(int y, int mo, int d, int h, int mi, int s,
                     std::chrono::milliseconds extra = {}) {
  std::tm tm = test::civilTm(y, mo, d, h, mi, s);
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + extra;
}

// Printed in UTC, so the active ScopedTz doesn't affect it. Anything finer than a millisecond is
// dropped, so two instants that close together compare equal as text.
std::string show(Clock::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&tt));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return std::string(buf) + " +" + std::to_string(ms) + "ms";
}

struct ActivationCase {
  const char* name;
  const char* tz;
  Clock::TimePoint after;
  Clock::TimePoint expected;
};

TEST(NextDailyActivation, Table) {
  // Skips 00:00 on Sunday 8 Sep 2024 (clock goes from 23:59:59 -04 to 01:00 -03).
  const char* skipTz = "<-04>4<-03>,M9.1.6/24,M4.1.6/24";
  // Shows 00:00 twice on Sunday 3 Nov 2024 (01:00 -02 becomes 00:00 -03 again).
  const char* twiceTz = "<-03>3<-02>,M3.2.0/0,M11.1.0/1";
  // The result must be strictly later than `after`: exactly midnight gives the next day. POSIX
  // zone strings count hours west as positive, so "<+0530>-5:30" is east of UTC and its midnight
  // falls at 18:30 UTC. A skipped midnight is passed over, not moved to 01:00: from 7 Sep the
  // answer is 00:00 -03 on 9 Sep, which is 03:00 UTC.
  const std::vector<ActivationCase> cases = {
      {"ordinary day", "UTC0", utc(2024, 5, 1, 12, 34, 56, 700ms), utc(2024, 5, 2, 0, 0, 0)},
      {"exactly midnight", "UTC0", utc(2024, 5, 2, 0, 0, 0), utc(2024, 5, 3, 0, 0, 0)},
      {"just after midnight", "UTC0", utc(2024, 5, 2, 0, 0, 0, 1ms), utc(2024, 5, 3, 0, 0, 0)},
      {"half a second before", "UTC0", utc(2024, 5, 1, 23, 59, 59, 500ms), utc(2024, 5, 2, 0, 0, 0)},
      {"leap day to March", "UTC0", utc(2024, 2, 29, 13, 0, 0), utc(2024, 3, 1, 0, 0, 0)},
      {"end of year", "UTC0", utc(2024, 12, 31, 23, 0, 0), utc(2025, 1, 1, 0, 0, 0)},
      {"local zone east", "<+0530>-5:30", utc(2024, 5, 1, 18, 29, 59), utc(2024, 5, 1, 18, 30, 0)},
      {"local zone west", "<-07>7", utc(2024, 5, 1, 6, 59, 0), utc(2024, 5, 1, 7, 0, 0)},
      {"day before skipped midnight", skipTz, utc(2024, 9, 7, 12, 0, 0), utc(2024, 9, 9, 3, 0, 0)},
      {"just before skipped midnight", skipTz, utc(2024, 9, 8, 3, 59, 59), utc(2024, 9, 9, 3, 0, 0)},
      {"first of two midnights", twiceTz, utc(2024, 11, 2, 15, 0, 0), utc(2024, 11, 3, 2, 0, 0)},
      {"second of two midnights", twiceTz, utc(2024, 11, 3, 2, 0, 0), utc(2024, 11, 3, 3, 0, 0)},
      {"inside the repeated hour", twiceTz, utc(2024, 11, 3, 2, 30, 0), utc(2024, 11, 3, 3, 0, 0)},
      {"after the second midnight", twiceTz, utc(2024, 11, 3, 3, 0, 0), utc(2024, 11, 4, 3, 0, 0)},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(show(nextDailyActivation(systemClock(), c.after)), show(c.expected)) << c.name;
  }
}

// A wait that returns only when the test lets it, and records what it was asked to wait.
class FakeTimer final : public ElapsedTimer {
 public:
  bool waitFor(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    // The n-th wait ends after n calls of finishWait in total, so a release given early is kept
    // and lets a later wait through at once. The count assumes one waiting thread at a time.
    cv_.wait(lock, [&] { return cancelled_ || released_ >= waits_.size(); });
    return !cancelled_;
  }
  // The flag is never reset, so every later wait also returns false at once.
  void cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // The duration of the n-th wait (from 1), once the scheduler has begun it.
  std::chrono::nanoseconds awaitWait(std::size_t n) {
    std::unique_lock lock(mu_);
    // The limit is real time, so a scheduler that never waits fails the test instead of hanging
    // it.
    if (!cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n; })) {
      ADD_FAILURE() << "wait " << n << " never began";
      return -1ns;
    }
    return waits_[n - 1];
  }
  void finishWait() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::size_t released_ = 0;
  bool cancelled_ = false;
};

// Job runs happen on detached threads, so what they touch is shared and outlives the test.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::TimePoint> at;
  // Gives up with false after ten real seconds. More than n runs also satisfies it, so tests that
  // need an exact number check count() as well.
  bool awaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return at.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void startAt(Clock::TimePoint t) {
    // The clock is set and the job added before start(), since the first wait is computed from the
    // clock and addJob is refused once started.
    clock_.set(t);
    auto runs = runs_;
    FakeClock* clock = &clock_;
    ASSERT_TRUE(scheduler_.addJob("@daily", [runs, clock] {
      std::lock_guard lock(runs->mu);
      runs->at.push_back(clock->now());
      runs->cv.notify_all();
    }).ok());
    scheduler_.start();
  }

  ScopedTz tz_{"UTC0"};
  FakeClock clock_;
  FakeTimer timer_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  // Declared last so that it is destroyed first, while the clock and timer it was given still
  // exist.
  Scheduler scheduler_{clock_, timer_};
};

TEST_F(SchedulerTest, HalfASecondBeforeMidnightRunsAtMidnightThenWaitsADay) {
  startAt(utc(2024, 5, 1, 23, 59, 59, 500ms));
  EXPECT_EQ(timer_.awaitWait(1), 500ms);
  clock_.advance(500ms);
  timer_.finishWait();
  ASSERT_TRUE(runs_->awaitCount(1));
  // Read without the mutex: awaitCount has already synchronised with the first run, and no second
  // run can come before another finishWait.
  EXPECT_EQ(show(runs_->at[0]), show(utc(2024, 5, 2, 0, 0, 0)));
  EXPECT_EQ(timer_.awaitWait(2), 24h);
}

TEST_F(SchedulerTest, StartedExactlyAtMidnightFirstRunsADayLater) {
  startAt(utc(2024, 5, 2, 0, 0, 0));
  EXPECT_EQ(timer_.awaitWait(1), 24h);
}

TEST_F(SchedulerTest, ClockSetForwardRunsOnceAtWakeWithoutMakingUpMissedMidnights) {
  startAt(utc(2024, 5, 1, 12, 0, 0));
  EXPECT_EQ(timer_.awaitWait(1), 12h);
  clock_.set(utc(2024, 5, 4, 17, 0, 0));  // three midnights passed on the wall clock
  timer_.finishWait();
  ASSERT_TRUE(runs_->awaitCount(1));
  // From 17:00 on 4 May to midnight is 7h. Seeing the second wait also shows that the scheduler is
  // done with this wake before the runs are counted.
  EXPECT_EQ(timer_.awaitWait(2), 7h);  // to the first midnight after the wake
  EXPECT_EQ(runs_->count(), 1u);
}

TEST_F(SchedulerTest, ClockSetBackMeansNoRunAndWaitingAgainForTheRest) {
  startAt(utc(2024, 5, 1, 12, 0, 0));
  EXPECT_EQ(timer_.awaitWait(1), 12h);
  // Only 11 of the 12 hours show on the clock, so the wake comes at 23:00, before the due
  // midnight, and 1h remains.
  clock_.advance(11h);  // the wall clock lost an hour during the wait
  timer_.finishWait();
  EXPECT_EQ(timer_.awaitWait(2), 1h);
  EXPECT_EQ(runs_->count(), 0u);
  clock_.advance(1h);
  timer_.finishWait();
  ASSERT_TRUE(runs_->awaitCount(1));
  EXPECT_EQ(timer_.awaitWait(3), 24h);
}

TEST_F(SchedulerTest, RunsAreNotSerialised) {
  // The first run blocks; the next midnight's run still starts.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  // The blocking job is added before startAt, which adds the recording job and starts the
  // scheduler. Both flags are captured as shared pointers, so a run still finishing can use them
  // after the test body ends.
  ASSERT_TRUE(scheduler_.addJob("@daily", [release, started] {
    ++*started;
    while (!*release) std::this_thread::sleep_for(1ms);
  }).ok());
  startAt(utc(2024, 5, 1, 23, 0, 0));
  EXPECT_EQ(timer_.awaitWait(1), 1h);
  clock_.advance(1h);
  timer_.finishWait();
  EXPECT_EQ(timer_.awaitWait(2), 24h);
  clock_.advance(24h);
  timer_.finishWait();
  ASSERT_TRUE(runs_->awaitCount(2));
  // awaitCount saw only the recording job; the blocking job's second run has its own thread and
  // may begin slightly later, so it is polled for.
  for (int i = 0; i < 10000 && *started < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*started, 2);
  *release = true;
}

TEST_F(SchedulerTest, RepeatedMidnightRunsTwice) {
  // Replaces the fixture's UTC0 for this test and must come before startAt, which leads to the
  // first midnight being computed.
  ScopedTz tz("<-03>3<-02>,M3.2.0/0,M11.1.0/1");
  startAt(utc(2024, 11, 3, 1, 0, 0));  // 23:00 -02 on 2 Nov
  EXPECT_EQ(timer_.awaitWait(1), 1h);
  clock_.advance(1h);
  timer_.finishWait();
  EXPECT_EQ(timer_.awaitWait(2), 1h);  // the same local midnight again, an hour later
  clock_.advance(1h);
  timer_.finishWait();
  EXPECT_EQ(timer_.awaitWait(3), 24h);
  EXPECT_TRUE(runs_->awaitCount(2));
}

TEST(Scheduler, AddJobAcceptsOnlyDailyAndOnlyBeforeStart) {
  FakeClock clock(utc(2024, 5, 1, 12, 0, 0));
  FakeTimer timer;
  Scheduler s(clock, timer);
  EXPECT_FALSE(s.addJob("@hourly", [] {}).ok());
  EXPECT_FALSE(s.addJob("0 0 * * *", [] {}).ok());
  // Numbers start at 1, and the two refused schedules above did not use any up.
  EXPECT_EQ(s.addJob("@daily", [] {}).value(), 1);
  EXPECT_EQ(s.addJob("@daily", [] {}).value(), 2);
  s.start();
  EXPECT_FALSE(s.addJob("@daily", [] {}).ok());
}

// A wall clock that moves with elapsed time from a chosen starting instant.
class RunningClock final : public Clock {
 public:
  explicit RunningClock(TimePoint start) : start_(start), origin_(std::chrono::steady_clock::now()) {}
  // Built on the steady clock, so adjusting the machine's time during the test cannot move it. The
  // cast is needed because the two clocks may tick in different units.
  TimePoint now() const override {
    return start_ + std::chrono::duration_cast<TimePoint::duration>(
                        std::chrono::steady_clock::now() - origin_);
  }

 private:
  TimePoint start_;
  std::chrono::steady_clock::time_point origin_;
};

TEST(Scheduler, RealElapsedWaitRunsTheJobAndStopsOnDestruction) {
  ScopedTz tz("UTC0");
  // Starts 100ms before midnight, so the real wait is short. It is declared outside the block
  // below so that it outlives the scheduler using it.
  RunningClock clock(utc(2024, 5, 1, 23, 59, 59, 900ms));
  auto ranAt = std::make_shared<std::atomic<Clock::TimePoint::rep>>(0);
  {
    Scheduler s(clock);
    ASSERT_TRUE(s.addJob("@daily", [ranAt, &clock] {
      *ranAt = clock.now().time_since_epoch().count();
    }).ok());
    s.start();
    // Zero stands for "not run yet", which no instant in 2024 can equal. The loop allows about ten
    // seconds or more before giving up.
    for (int i = 0; i < 10000 && *ranAt == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(*ranAt, 0);
    // Waking even slightly early must not run the job, so the recorded time may not precede
    // midnight. The block then ends with the next midnight almost a day away, so the test finishes
    // promptly only if destruction cuts that wait short.
    EXPECT_GE(Clock::TimePoint(Clock::TimePoint::duration(*ranAt)), utc(2024, 5, 2, 0, 0, 0));
  }
  // Destroying one that never started is fine too.
  Scheduler idle(clock);
}

}  // namespace
}  // namespace quorvia
