/*
 * Tests the cron scheduler on a fake clock: a test adds jobs, starts the scheduler, moves the
 * clock and waits for the runs. Stop returns a context that ends when the running jobs are done,
 * and WaitDone on it comes before results are read, because jobs run beside the test's thread.
 * Gate holds a job inside its run and Counter waits for a number of runs, so the tests do not
 * depend on sleeps. The extended expressions, with L for the last day and a year field, are tested
 * by parsing and through CustomCron.
 */
#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "service/cron/custom_cron.h"

namespace dms::cron {
namespace {

using namespace std::chrono_literals;
using timex::Date;

// The predicate is never true, so this returns only when ctx ends. It has no time limit of its
// own: a run that never finishes blocks the test here.
void WaitDone(const Context& ctx) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  ctx.Wait(lk, cv, [] { return false; });
}

// A gate a job blocks on until the test opens it.
class Gate {
 public:
  // The gate is never closed again, so later passes go straight through and opening it twice
  // changes nothing.
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts runs; the test waits for a count instead of sleeping.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> g(mu_);
    ++n_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    // Waiting for at least n, not exactly n, lets a waiter that comes late return at once when
    // more runs have already been counted.
    cv_.wait(lk, [&] { return n_ >= n; });
  }
  int Get() {
    std::lock_guard<std::mutex> g(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(ExtSpecTest, ExpressionAndRestrictions) {
  struct Case {
    // expr is the six-field form left for the scheduler, and runs says on which firings the work
    // is done. L becomes *, so the job fires every day and Allows picks the day: 29 February in
    // 2024, 28 February in 2023. The year field is cut off and checked the same way. A year that
    // cannot be read, such as abc or 2024-, restricts nothing, but 2024,abc still means 2024, and
    // the reversed range 2026-2025 matches no year.
    const char* spec;
    const char* expr;
    std::vector<std::pair<Time, bool>> runs;  // local instant, does the work
  } cases[] = {
      {"0 0 2 L * ?",
       "0 0 2 * * ?",
       {{Date(2024, 2, 29, 2, 0, 0), true},
        {Date(2024, 2, 28, 2, 0, 0), false},
        {Date(2023, 2, 28, 2, 0, 0), true},
        {Date(2024, 4, 30, 2, 0, 0), true},
        {Date(2024, 4, 29, 2, 0, 0), false},
        {Date(2024, 12, 31, 2, 0, 0), true}}},
      {"0 0 2 L * ? *", "0 0 2 * * ?", {{Date(2024, 2, 29, 2, 0, 0), true}, {Date(2024, 2, 28, 2, 0, 0), false}}},
      {"0 0 2 L * ? 2024",
       "0 0 2 * * ?",
       {{Date(2024, 2, 29, 2, 0, 0), true}, {Date(2025, 1, 31, 2, 0, 0), false}, {Date(2024, 2, 28, 2, 0, 0), false}}},
      {"0 0 2 1 * ? 2025-2026",
       "0 0 2 1 * ?",
       {{Date(2025, 1, 1, 2, 0, 0), true},
        {Date(2026, 12, 1, 2, 0, 0), true},
        {Date(2024, 12, 1, 2, 0, 0), false},
        {Date(2027, 1, 1, 2, 0, 0), false}}},
      {"0 0 2 * * ? 2020-2022-2024", "0 0 2 * * ?", {{Date(2030, 1, 1, 2, 0, 0), true}}},
      {"0 0 2 * * ? 2024-", "0 0 2 * * ?", {{Date(2030, 1, 1, 2, 0, 0), true}}},
      {"0 0 2 * * ? 2024,abc", "0 0 2 * * ?", {{Date(2024, 6, 1, 2, 0, 0), true}, {Date(2025, 6, 1, 2, 0, 0), false}}},
      {"0 0 2 * * ? 2024,2026", "0 0 2 * * ?", {{Date(2026, 6, 1, 2, 0, 0), true}, {Date(2025, 6, 1, 2, 0, 0), false}}},
      {"0 0 2 * * ? abc", "0 0 2 * * ?", {{Date(2031, 6, 1, 2, 0, 0), true}}},
      {"0 0 2 * * ? 2026-2025",
       "0 0 2 * * ?",
       {{Date(2025, 6, 1, 2, 0, 0), false}, {Date(2026, 6, 1, 2, 0, 0), false}}},
      {"@daily", "@daily", {{Date(2024, 6, 1, 0, 0, 0), true}}},
      // A doubled blank makes an empty field, so this has seven fields and no valid six.
      {"0 0 2  * * ?", "0 0 2  * *", {}},
  };
  for (const auto& c : cases) {
    const ExtSpec x = ExtSpec::Parse(c.spec);
    EXPECT_EQ(x.Expr, c.expr) << c.spec;
    for (const auto& [t, want] : c.runs) EXPECT_EQ(x.Allows(t), want) << c.spec << " at " << timex::FormatDateTime(t);
  }
}

TEST(SkipIfStillRunningTest, SkipsWhileTheSameJobRuns) {
  Gate gate;
  Counter entered;
  JobPtr job = SkipIfStillRunning()(std::make_shared<FuncJob>([&] {
    entered.Add();
    gate.Pass();
  }));
  std::thread first([&] { job->Run(); });
  // The first run must be inside the job before the call below. Otherwise this thread could take
  // the job first and wait at the gate that only it can open.
  entered.WaitFor(1);
  job->Run();  // returns at once: the first run still holds the job
  EXPECT_EQ(entered.Get(), 1);
  gate.Open();
  first.join();
  gate.Open();
  job->Run();  // free again
  EXPECT_EQ(entered.Get(), 2);
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Declared before cron_, whose initializer uses it; members are initialized in the order of
  // their declaration.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Date(2024, 5, 6, 10, 0, 0));
  Cron cron_{Options{timex::Location::Local(), std::nullopt, {SkipIfStillRunning()}, clock_}};
};

TEST_F(SchedulerTest, RunsDueJobsAndKeepsEntriesCurrent) {
  // No skip wrapper here: a run counts itself before the wrapper lets go of the job, so the next tick could still
  // find it busy and skip.
  Cron cron{Options{timex::Location::Local(), std::nullopt, {}, clock_}};
  Counter secondly;
  std::atomic<int> hourly{0};
  ASSERT_FALSE(cron.AddFunc("* * * * * *", [&] { secondly.Add(); }).err);
  auto h = cron.AddFunc("0 0 * * * *", [&] { ++hourly; });
  ASSERT_FALSE(h.err);
  EXPECT_EQ(cron.Entry(h.value()).Next, Time{});  // not scheduled before the loop starts
  cron.Start();
  cron.Start();  // no effect while running
  for (int i = 1; i <= 3; ++i) {
    // One second at a time, with each run awaited, so every tick gets its own run and the count is
    // exact.
    clock_->Advance(1s);
    secondly.WaitFor(i);
  }
  WaitDone(cron.Stop());
  EXPECT_EQ(secondly.Get(), 3);
  EXPECT_EQ(hourly.load(), 0);
  const auto entries = cron.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Three ticks from 10:00:00 lead to 10:00:03, which is Prev, and the following second is Next.
  // The hourly job has not fired and still points to 11:00:00.
  EXPECT_EQ(entries[0].Next, Date(2024, 5, 6, 10, 0, 4));
  EXPECT_EQ(entries[0].Prev, Date(2024, 5, 6, 10, 0, 3));
  EXPECT_EQ(entries[1].ID, h.value());
  EXPECT_EQ(entries[1].Next, Date(2024, 5, 6, 11, 0, 0));
}

TEST_F(SchedulerTest, AddAndRemoveWhileRunning) {
  std::atomic<int> a{0}, b{0};
  cron_.Start();
  auto ida = cron_.AddFunc("* * * * * *", [&] { ++a; });
  ASSERT_FALSE(ida.err);
  // A job added to a running scheduler is planned as part of the call, so Next is there without a
  // further tick.
  EXPECT_EQ(cron_.Entry(ida.value()).Next, Date(2024, 5, 6, 10, 0, 1));
  clock_->Advance(1s);
  cron_.Remove(ida.value());
  EXPECT_FALSE(cron_.Entry(ida.value()).Valid());
  auto idb = cron_.AddFunc("*/2 * * * * *", [&] { ++b; });
  ASSERT_FALSE(idb.err);
  // A new job does not get the id of the one just removed, so an old id cannot reach it by
  // mistake.
  EXPECT_GT(idb.value(), ida.value());
  clock_->Advance(1s);
  clock_->Advance(1s);
  WaitDone(cron_.Stop());
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  cron_.Remove(12345);  // unknown ids are ignored
}

TEST_F(SchedulerTest, AThrowingJobDoesNotStopTheScheduler) {
  std::atomic<int> after{0};
  ASSERT_FALSE(cron_.AddFunc("* * * * * *", [] { throw std::runtime_error("boom"); }).err);
  // Not derived from std::exception, so this one gets through a handler that catches only that
  // type.
  ASSERT_FALSE(cron_.AddFunc("* * * * * *", [] { throw 42; }).err);
  ASSERT_FALSE(cron_.AddFunc("* * * * * *", [&] { ++after; }).err);
  cron_.Start();
  clock_->Advance(1s);
  WaitDone(cron_.Stop());
  // Starting again after a stop keeps the three entries, and the second round shows that the
  // exceptions did no lasting harm: after reaches 2.
  cron_.Start();
  clock_->Advance(1s);
  WaitDone(cron_.Stop());
  EXPECT_EQ(after.load(), 2);
}

TEST_F(SchedulerTest, StopWaitsForRunningJobsOnlyThroughItsContext) {
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_FALSE(cron_
                   .AddFunc("* * * * * *",
                            [&] {
                              // finished is set after the gate, so the check at the end fails if
                              // the context from Stop ends while the job is still inside.
                              gate.Pass();
                              finished = true;
                            })
                   .err);
  cron_.Start();
  clock_->Advance(1s);
  Context done = cron_.Stop();  // returns although the run is blocked
  EXPECT_FALSE(done.Done());
  gate.Open();
  WaitDone(done);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(cron_.Stop().Done());  // nothing running
}

TEST_F(SchedulerTest, RunBlocksTheCallerUntilStopped) {
  std::atomic<bool> stopped{false};
  ASSERT_FALSE(cron_
                   .AddFunc("* * * * * *",
                            [&] {
                              // Stop is called from within a run, so it must not wait for runs to
                              // finish; it would be waiting for itself.
                              cron_.Stop();
                              stopped = true;
                            })
                   .err);
  // The clock is moved again and again because the first steps may come before Run has planned the
  // job and then fire nothing.
  std::thread ticker([&] {
    while (!stopped.load()) clock_->Advance(1s);
  });
  cron_.Run();
  ticker.join();
  EXPECT_TRUE(stopped.load());
  // Runs fired by later ticks may still be inside Stop: let them end before the scheduler goes.
  WaitDone(cron_.Stop());
}

TEST(CustomCronTest, LastDayJobWorksOnlyOnTheLastDay) {
  auto clock = std::make_shared<FakeClock>(Date(2024, 2, 26, 2, 0, 0));
  auto [c, err] = InitCron(clock);
  ASSERT_FALSE(err);
  CustomCron cc(*c);
  std::mutex mu;
  std::vector<int64_t> days;  // guarded by mu
  auto id = cc.AddFuncExt("0 0 2 L * ?", [&] {
    std::lock_guard<std::mutex> g(mu);
    days.push_back(timex::LocalCivil(clock->Now()).Day);
  });
  ASSERT_FALSE(id.err) << id.err.Text();
  // The plan ignores the last-day rule: the job fires daily, so Next is the 27th although no work
  // is done then.
  EXPECT_EQ(cc.Entry(id.value()).Next, Date(2024, 2, 27, 2, 0, 0));
  // One step per firing; each run is awaited so it reads the clock of its own day.
  for (Time t : {Date(2024, 2, 27, 2, 0, 0), Date(2024, 2, 28, 2, 0, 0), Date(2024, 2, 29, 2, 0, 0),
                 Date(2024, 3, 1, 2, 0, 0)}) {
    cc.Start();
    clock->Set(t);
    WaitDone(cc.Stop());
  }
  // Four firings, one piece of work. The 28th is left out because 2024 is a leap year, and 1 March
  // because it is no last day.
  EXPECT_EQ(days, std::vector<int64_t>{29});
}

TEST(CustomCronTest, RefusesMalformedExpressions) {
  auto [c, err] = InitCron(std::make_shared<FakeClock>(Date(2024, 1, 1, 0, 0, 0)));
  ASSERT_FALSE(err);
  CustomCron cc(*c);
  // The messages speak of the expression after the extended parts are gone. In the second case the
  // parser skips the empty field, so it counts five where the split at single blanks had seen
  // seven.
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"0 0 2 * *", "expected exactly 6 fields, found 5: [0 0 2 * *]"},
      {"0 0 2  * * ?", "expected exactly 6 fields, found 5: [0 0 2 * *]"},
      {"0 0 x L * ? 2024", "failed to parse int from x: parsing \"x\": invalid syntax"},
  };
  for (const auto& cs : cases) {
    auto r = cc.AddFuncExt(cs.spec, [] {});
    ASSERT_TRUE(r.err) << cs.spec;
    EXPECT_EQ(r.err.Text(), cs.want);
    // A refused expression gives the id 0, and the empty list below shows that nothing was added
    // along the way.
    EXPECT_EQ(r.unchecked_value(), 0);
  }
  EXPECT_TRUE(cc.Entries().empty());
}

TEST(CustomCronTest, ProcessSchedulerOnTheSystemClock) {
  auto [c, err] = InitCron();
  ASSERT_FALSE(err);
  CustomCron cc(*c);
  EXPECT_EQ(cc.Location().Name(), "Local");
  // Due at midnight on 1 January, so the empty job is not expected to fire; the test needs only a
  // planned time to compare with the real clock.
  auto id = cc.AddFunc("0 0 0 1 1 ?", [] {});
  ASSERT_FALSE(id.err);
  EXPECT_GT(cc.Entry(id.value()).Next, std::chrono::system_clock::now());
  (void)cc.Stop();  // stopping before the destructor stops again is harmless
}

}  // namespace
}  // namespace dms::cron
