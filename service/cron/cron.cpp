/*
 * Runs scheduled entries from a single loop that sleeps until the earliest Next, hands due runs to
 * a worker pool and works out each entry's following time. mu_ guards the entries and the loop's
 * state, and changes notify cv_ so that the wait is computed again. Clock jumps are counted, and
 * the loop publishes the count it has acted on, so a fake clock can wait for it. Stop ends the
 * loop first and then returns a context that follows the count of runs still going.
 */
#include "service/cron/cron.h"

#include <algorithm>
#include <exception>

#include "service/logger/logger.h"

namespace dms::cron {
namespace {

class SystemClockImpl final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<Time> deadline) const override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
  // Real time announces no jumps, so nothing is kept and the id has no use.
  uint64_t Subscribe(std::function<void(Time)>) override { return 0; }
  void Unsubscribe(uint64_t) override {}
};

class SkipJob final : public Job {
 public:
  explicit SkipJob(JobPtr inner) : inner_(std::move(inner)) {}
  void Run() override {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return;
    // Clears the flag even when the inner job throws; otherwise one exception would make every
    // later run look like an overlap and be skipped.
    struct Reset {
      std::atomic<bool>& flag;
      ~Reset() { flag.store(false); }
    } reset{running_};
    inner_->Run();
  }

 private:
  JobPtr inner_;
  std::atomic<bool> running_{false};
};

}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr c = std::make_shared<SystemClockImpl>();
  return c;
}

JobWrapper SkipIfStillRunning() {
  return [](JobPtr j) -> JobPtr { return std::make_shared<SkipJob>(std::move(j)); };
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::optional<Time> deadline) const {
  // Time moves only in Set, which notifies every subscriber's condition under its lock: one wait is enough.
  if (!deadline || Now() < *deadline) cv.wait(lock);
}

uint64_t FakeClock::Subscribe(std::function<void(Time)> on_change) {
  std::lock_guard<std::mutex> g(mu_);
  subs_.emplace(++next_id_, std::move(on_change));
  return next_id_;
}

void FakeClock::Unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  subs_.erase(id);
}

// mu_ stays held while each subscriber waits for its loop, so a subscriber must not call
// Subscribe, Unsubscribe or Set on this clock. The time is stored before the calls, so a woken
// loop reads the new one.
void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> g(mu_);
  now_.store(t.time_since_epoch().count());
  for (auto& [id, fn] : subs_) fn(t);
}

// Runs still going; Stop's context ends when the count reaches zero.
struct Cron::Runs {
  std::mutex mu;
  int64_t active = 0;               // guarded by mu
  std::vector<CancelFunc> waiting;  // guarded by mu

  void Begin() {
    std::lock_guard<std::mutex> g(mu);
    ++active;
  }
  void End() {
    // Taken out under the lock but called after it, since a cancel function runs callbacks that
    // may come back here.
    std::vector<CancelFunc> fire;
    {
      std::lock_guard<std::mutex> g(mu);
      if (--active == 0) fire.swap(waiting);
    }
    for (auto& f : fire) f();
  }
  // With nothing active, f is called at once, so Stop on an idle scheduler returns a context that
  // has already ended.
  void WhenIdle(CancelFunc f) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (active > 0) {
        waiting.push_back(std::move(f));
        return;
      }
    }
    f();
  }
};

Cron::Cron(Options opts)
    : loc_(opts.Location),
      parser_(opts.SpecParser ? *opts.SpecParser : SecondParser(opts.Location)),
      chain_(std::move(opts.Chain)),
      clock_(opts.Clock ? opts.Clock : SystemClock()),
      runs_(std::make_shared<Runs>()),
      workers_(opts.Workers),
      queue_limit_(opts.QueueLimit) {
  // Subscribed last, when every member is ready, because a jump can call in from another thread at
  // once.
  clock_sub_ = clock_->Subscribe([this](Time) { onClockChange(); });
}

Cron::~Cron() {
  // The loop must end before the pool is taken away, since startRun uses it. Unsubscribing then
  // keeps a FakeClock from calling into a destroyed scheduler.
  Stop();
  clock_->Unsubscribe(clock_sub_);
  std::unique_ptr<exec::WorkerPool> pool;
  {
    std::lock_guard<std::mutex> g(mu_);
    pool = std::move(pool_);
  }
  // Outside the lock: a run still going may call back into this scheduler.
  if (pool) pool->Stop();
}

void Cron::onClockChange() {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t jump = ++jumps_;
  cv_.notify_all();
  // parked_ alone is not enough: until the loop wakes it still counts as parked with the old
  // number. If four jumps were handled and this is the fifth, the wait lasts until the loop parks
  // again with handled_jumps_ at 5.
  handled_cv_.wait(lk, [&] { return !running_ || (parked_ && handled_jumps_ >= jump); });
}

Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> cmd) {
  return AddJob(spec, std::make_shared<FuncJob>(std::move(cmd)));
}

Result<EntryID> Cron::AddJob(std::string_view spec, JobPtr job) {
  auto s = parser_.Parse(spec);
  if (s.err) return s.err;
  return Schedule(std::move(s.value()), std::move(job));
}

EntryID Cron::Schedule(SchedulePtr schedule, JobPtr job) {
  JobPtr wrapped = job;
  // Wrapped from last to first, so the first wrapper is outermost: a chain {first, second} gives
  // first(second(job)).
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) wrapped = (*it)(wrapped);
  std::lock_guard<std::mutex> g(mu_);
  cron::Entry e;
  e.ID = ++next_id_;
  e.Schedule = std::move(schedule);
  e.Job = std::move(job);
  e.WrappedJob = std::move(wrapped);
  // While the loop is stopped Next stays empty; loop fills it in when it starts.
  if (running_) e.Next = e.Schedule->Next(clock_->Now());
  entries_.push_back(std::move(e));
  // The loop may be asleep towards a later time than the new entry's.
  cv_.notify_all();
  return next_id_;
}

std::vector<cron::Entry> Cron::Entries() const {
  std::vector<cron::Entry> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    out = entries_;
  }
  std::stable_sort(out.begin(), out.end(), [](const cron::Entry& a, const cron::Entry& b) {
    // An empty Next would compare as a very early time, so it is sorted last by hand; the stable
    // sort keeps such entries in the order they were added.
    if (a.Next == Time{}) return false;
    if (b.Next == Time{}) return true;
    return a.Next < b.Next;
  });
  return out;
}

cron::Entry Cron::Entry(EntryID id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : entries_) {
    if (e.ID == id) return e;
  }
  return {};
}

void Cron::Remove(EntryID id) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(entries_, [id](const cron::Entry& e) { return e.ID == id; });
  cv_.notify_all();
}

void Cron::Start() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) return;
    running_ = true;
  }
  thread_ = exec::Thread(exec::kCronThread, [this] {
    std::unique_lock<std::mutex> lk(mu_);
    if (running_) loop(lk);
  });
  // Return once the loop has taken its first reading of the clock, so that runs due after Start are not missed.
  std::unique_lock<std::mutex> lk(mu_);
  handled_cv_.wait(lk, [&] { return parked_ || !running_; });
}

void Cron::Run() {
  // life_mu_ is not taken: held for as long as the loop runs, it would block Stop.
  std::unique_lock<std::mutex> lk(mu_);
  if (running_) return;
  running_ = true;
  loop(lk);
}

Context Cron::Stop() {
  {
    std::lock_guard<std::mutex> life(life_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
      cv_.notify_all();
      // Frees an onClockChange waiting for a jump that the loop will no longer handle.
      handled_cv_.notify_all();
    }
    // Joined with mu_ released, because the loop needs it to see running_ and leave.
    thread_.Join();
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runs_->WhenIdle(cancel);
  return ctx;
}

void Cron::loop(std::unique_lock<std::mutex>& lk) {
  // Jumps are read before the clock so that a jump counted as handled is one whose time was seen.
  uint64_t seen = jumps_;
  Time now = clock_->Now();
  // Times are counted from now, so runs that came due while the scheduler was stopped are not made
  // up.
  for (auto& e : entries_) e.Next = e.Schedule->Next(now);
  while (running_) {
    std::optional<Time> next;
    for (const auto& e : entries_) {
      // With no entry left to run, next stays empty and the loop sleeps until notified.
      if (e.Next != Time{} && (!next || e.Next < *next)) next = e.Next;
    }
    // Published only after the due runs of that reading were handed over, which is what Set
    // promises its caller.
    handled_jumps_ = seen;
    parked_ = true;
    handled_cv_.notify_all();
    clock_->WaitUntil(lk, cv_, next);
    parked_ = false;
    if (!running_) break;
    seen = jumps_;
    now = clock_->Now();
    for (auto& e : entries_) {
      if (e.Next == Time{} || e.Next > now) continue;
      startRun(e.WrappedJob);
      e.Prev = e.Next;
      // Counting from now folds missed times into one run: for an entry due each full minute, a
      // jump from 10:00:30 to 10:05:30 runs the 10:01 one once and sets Next to 10:06.
      e.Next = e.Schedule->Next(now);
    }
  }
  parked_ = false;
  handled_cv_.notify_all();
}

void Cron::startRun(const JobPtr& job) {
  if (!pool_) pool_ = std::make_unique<exec::WorkerPool>(exec::kCronJobThread, workers_, queue_limit_);
  // Counted before it is queued, so a context from Stop also waits for runs that have no worker
  // yet.
  runs_->Begin();
  // The task holds the counter itself, so counting out does not touch the scheduler.
  auto runs = runs_;
  const bool queued = pool_->TrySubmit([job, runs] {
    // An exception leaving here would skip End, and the context from Stop would never end.
    try {
      job->Run();
    } catch (const std::exception& e) {
      logger::Errorf("cron job panic: %s", e.what());
    } catch (...) {
      logger::Errorf("cron job panic: %s", "unknown exception");
    }
    runs->End();
  });
  if (!queued) {
    logger::Errorf("cron job not started: %s", "every worker is busy and the queue is full");
    runs->End();
  }
}

}  // namespace dms::cron
