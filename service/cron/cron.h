// The in-process job scheduler: entries with schedules, one loop thread, one thread per run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/cron/schedule.h"
#include "service/errors/errors.h"
#include "service/exec/exec.h"

namespace dms::cron {

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};
using JobPtr = std::shared_ptr<Job>;

class FuncJob final : public Job {
 public:
  explicit FuncJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// Decorates every job added to a scheduler.
using JobWrapper = std::function<JobPtr(JobPtr)>;
// A run that comes due while the previous run of the same job is still going is skipped, silently.
JobWrapper SkipIfStillRunning();

using EntryID = int64_t;

struct Entry {
  EntryID ID = 0;  // 0: no entry
  SchedulePtr Schedule;
  Time Next{};  // Time{} until the scheduler runs, or when the schedule never fires again
  Time Prev{};
  JobPtr WrappedJob;  // what the scheduler runs
  JobPtr Job;         // what was added
  bool Valid() const { return ID != 0; }
};

// Time source of a scheduler. The scheduler asks it for the time and waits through it, so a test clock can move
// time on without real sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits on cv with lock held until `deadline` passes (never when empty) or cv is notified.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<Time> deadline) const = 0;
  // Called whenever the clock's time jumps; returns an id for Unsubscribe. The system clock never calls it.
  virtual uint64_t Subscribe(std::function<void(Time)> on_change) = 0;
  virtual void Unsubscribe(uint64_t id) = 0;
};
using ClockPtr = std::shared_ptr<Clock>;
ClockPtr SystemClock();

// A clock for tests: time moves only through Set/Advance, which return after every scheduler on this clock has
// handled the new time (due runs started).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(now_.load())); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<Time> deadline) const override;
  uint64_t Subscribe(std::function<void(Time)> on_change) override;
  void Unsubscribe(uint64_t id) override;
  void Set(Time t);
  void Advance(Time::duration d) { Set(Now() + d); }

 private:
  std::atomic<Time::rep> now_;
  std::mutex mu_;  // guards subs_ and serialises Set; taken before any scheduler's lock
  std::map<uint64_t, std::function<void(Time)>> subs_;
  uint64_t next_id_ = 0;
};

struct Options {
  timex::Location Location = timex::Location::Local();
  // Reads the expressions of AddFunc/AddJob; empty: SecondParser in Location.
  std::optional<Parser> SpecParser;
  std::vector<JobWrapper> Chain;
  ClockPtr Clock;  // empty: the system clock
  // Threads running the jobs, and runs that may wait for one; a run due beyond them is skipped and logged.
  size_t Workers = 8;
  size_t QueueLimit = 256;
};

class Cron {
 public:
  explicit Cron(Options opts = {});
  virtual ~Cron();  // stops the loop
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> cmd);
  Result<EntryID> AddJob(std::string_view spec, JobPtr job);
  EntryID Schedule(SchedulePtr schedule, JobPtr job);
  // Entries ordered by next run (entries that never run last).
  std::vector<cron::Entry> Entries() const;
  // The entry, or an empty entry with ID 0.
  cron::Entry Entry(EntryID id) const;
  timex::Location Location() const { return loc_; }
  // The job runs no more; a run already going finishes.
  void Remove(EntryID id);
  // Runs the loop in its own thread and returns once it is waiting for the first run; no effect while running.
  void Start();
  // Runs the loop in the caller's thread until Stop; returns at once while running.
  void Run();
  // Stops the loop (no further runs start); the context ends once the runs still going have finished.
  Context Stop();
  // The scheduler's clock and its reading.
  Time Now() const { return clock_->Now(); }
  const ClockPtr& clock() const { return clock_; }

 private:
  struct Runs;
  void loop(std::unique_lock<std::mutex>& lk);
  void startRun(const JobPtr& job);
  void onClockChange();

  timex::Location loc_;
  Parser parser_;
  std::vector<JobWrapper> chain_;
  ClockPtr clock_;
  uint64_t clock_sub_ = 0;
  std::shared_ptr<Runs> runs_;

  std::mutex life_mu_;   // serialises Start/Stop; taken before mu_
  exec::Thread thread_;  // guarded by life_mu_
  const size_t workers_;
  const size_t queue_limit_;
  std::unique_ptr<exec::WorkerPool> pool_;  // guarded by mu_: made by the first run

  mutable std::mutex mu_;
  std::condition_variable cv_;          // wakes the loop: a change, a stop or a clock jump
  std::condition_variable handled_cv_;  // the loop has handled a clock jump
  std::vector<cron::Entry> entries_;    // guarded by mu_
  EntryID next_id_ = 0;                 // guarded by mu_
  bool running_ = false;                // guarded by mu_
  bool parked_ = false;                 // guarded by mu_: the loop is waiting
  uint64_t jumps_ = 0;                  // guarded by mu_: clock jumps announced
  uint64_t handled_jumps_ = 0;          // guarded by mu_: clock jumps the loop has acted on
};

}  // namespace dms::cron
