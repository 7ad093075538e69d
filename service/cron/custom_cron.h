// The process scheduler and its wrapper that adds year restrictions and last-day-of-month runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/cron/cron.h"

namespace dms::cron {

// The parts of an extended expression that the scheduler's grammar lacks.
struct ExtSpec {
  std::string Expr;            // what the scheduler parses
  std::vector<int64_t> Years;  // no restriction when empty
  bool YearRange = false;      // Years is a range (applies only when it holds exactly two numbers)
  bool LastDayOnly = false;    // "L" in the day of month

  // Splits an expression at single blanks: "L" in the fourth field, a seventh field of years.
  static ExtSpec Parse(std::string_view spec);
  // Whether a run at `now` (local time) does its work.
  bool Allows(Time now) const;
};

// Borrows the scheduler: the wiring that owns the scheduler outlives it.
class CustomCron {
 public:
  explicit CustomCron(Cron& c) : cron_(&c) {}

  // Registers cmd under an extended expression; the scheduler's parse error for a malformed one.
  Result<EntryID> AddFuncExt(std::string_view spec, std::function<void()> cmd);

  Result<EntryID> AddFunc(std::string_view spec, std::function<void()> cmd) {
    return cron_->AddFunc(spec, std::move(cmd));
  }
  Result<EntryID> AddJob(std::string_view spec, JobPtr job) { return cron_->AddJob(spec, std::move(job)); }
  std::vector<cron::Entry> Entries() const { return cron_->Entries(); }
  cron::Entry Entry(EntryID id) const { return cron_->Entry(id); }
  timex::Location Location() const { return cron_->Location(); }
  void Remove(EntryID id) { cron_->Remove(id); }
  void Run() { cron_->Run(); }
  EntryID Schedule(SchedulePtr s, JobPtr job) { return cron_->Schedule(std::move(s), std::move(job)); }
  void Start() { cron_->Start(); }
  Context Stop() { return cron_->Stop(); }

  Cron& cron() { return *cron_; }

 private:
  Cron* cron_;
};

// The process scheduler: six-field grammar with seconds and descriptors, local time, skip-if-still-running,
// started at once. Destroying it stops it; runs still going are not waited for. Cannot fail.
Result<std::unique_ptr<Cron>> InitCron();
// The same on a given clock (tests).
Result<std::unique_ptr<Cron>> InitCron(ClockPtr clock);

}  // namespace dms::cron
