#include "common/scheduler.h"

#include <algorithm>
#include <system_error>

namespace quorvia {

bool SteadyTimer::waitFor(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return cancelled_; });
  return !cancelled_;
}

void SteadyTimer::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

Clock::TimePoint nextDailyActivation(const Clock& clock, Clock::TimePoint after) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The first whole second strictly after `after`.
  Clock::TimePoint t = std::chrono::floor<seconds>(after) + seconds(1);
  bool stepped = false;
  CivilTime local = clock.toLocal(t);

  for (;;) {
    while (local.hour != 0) {
      if (!stepped) {
        // Back to the start of this hour as the local clock reads it.
        t -= minutes(local.minute) + seconds(local.second);
        stepped = true;
      }
      t += hours(1);
      local = clock.toLocal(t);
    }
    bool restart = false;
    while (local.minute != 0) {
      if (!stepped) {
        t -= seconds(local.second);
        stepped = true;
      }
      t += minutes(1);
      local = clock.toLocal(t);
      if (local.minute == 0) restart = true;
    }
    if (restart) continue;
    while (local.second != 0) {
      // t is already on a whole second, so moving to the start of its second changes nothing.
      stepped = true;
      t += seconds(1);
      local = clock.toLocal(t);
      if (local.second == 0) restart = true;
    }
    if (restart) continue;
    return t;
  }
}

Scheduler::Scheduler(Clock& clock) : clock_(clock), timer_(ownTimer_) {}

Scheduler::Scheduler(Clock& clock, ElapsedTimer& timer) : clock_(clock), timer_(timer) {}

Scheduler::~Scheduler() {
  timer_.cancel();
  if (thread_.joinable()) thread_.join();
}

Result<int> Scheduler::addJob(std::string_view descriptor, std::function<void()> job) {
  if (descriptor != "@daily") {
    std::string text = "unsupported schedule descriptor: ";
    text.append(descriptor);
    return Error(std::move(text));
  }
  if (!job) return Error("no job given");
  std::lock_guard lock(mu_);
  if (started_) return Error("scheduler already started");
  int id = static_cast<int>(entries_.size()) + 1;
  entries_.push_back(Entry{id, std::move(job), {}, {}});
  return id;
}

void Scheduler::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void Scheduler::run() {
  // Only this thread touches the entries once started.
  Clock::TimePoint now = clock_.now();
  for (Entry& e : entries_) e.next = nextDailyActivation(clock_, now);

  for (;;) {
    // Computed on the wall clock, waited on elapsed time.
    std::chrono::nanoseconds wait = std::chrono::hours(24 * 365);
    for (const Entry& e : entries_) {
      wait = std::min<std::chrono::nanoseconds>(wait, e.next - now);
    }
    if (!timer_.waitFor(wait)) return;

    now = clock_.now();
    for (Entry& e : entries_) {
      // Woken early on the wall clock (it was set back): nothing runs, wait again.
      if (e.next > now) continue;
      try {
        std::thread(e.job).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this run is lost, the next activation is still kept.
      }
      e.prev = e.next;
      // Missed activations are not made up: the next one comes after the wake.
      e.next = nextDailyActivation(clock_, now);
    }
  }
}

}  // namespace quorvia
