// The service's one execution layer, owned by the wiring before every object it lends to: the timers business
// objects arm, the pools their work runs on, and the script runner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/bll/task_runner.h"
#include "internal/bll/timer.h"
#include "internal/wire/pool_runner.h"
#include "internal/wire/timer.h"
#include "jsrun/jsrun.h"
#include "service/errors/errors.h"
#include "service/exec/exec.h"

namespace dms::internal::wire {

struct PoolSpec {
  std::string_view Name;  // a thread name of service/exec/threads.h
  std::size_t MinThreads = 1;
  std::size_t MaxThreads = 1;
  std::size_t Queue = exec::kDefaultWorkQueue;
  std::string Refused;  // logged for a task the stopped pool no longer takes
};

// Named threads and the TaskRunner business objects post to them through. Stop, or release, runs out what is
// queued and joins the threads, so its owner decides when the work it queued may no longer run.
class Pool {
 public:
  explicit Pool(const PoolSpec& spec)
      : workers_(spec.Name, spec.MinThreads, spec.MaxThreads, spec.Queue), runner_(workers_, spec.Refused) {}
  ~Pool() { Stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bll::TaskRunner& Runner() { return runner_; }
  void Stop() { workers_.Stop(); }
  size_t Threads() const { return workers_.Threads(); }

 private:
  exec::WorkerPool workers_;
  PoolTaskRunner runner_;
};
using PoolPtr = std::unique_ptr<Pool>;

class Executor {
 public:
  Executor() : timer_(timers_) {}
  // The script runner goes first, then the timers: nothing still armed runs after.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Callbacks run later on the executor's own timer thread; they must not block.
  bll::Timer& Timers() { return timer_; }
  // The same timer thread for the service's own layers: the flow triggers' cache sweeps.
  exec::TimerQueue& Queue() { return timers_; }
  // A pool for one kind of work; its owner stops it before the objects its queued work uses go.
  PoolPtr NewPool(const PoolSpec& spec) const { return std::make_unique<Pool>(spec); }

  // Reads the script bundles and starts the JS threads; the errors of jsrun::Runner::New.
  [[nodiscard]] Error StartScripts(jsrun::Options opts);
  // The started runner.
  jsrun::Runner& Scripts() const { return *scripts_; }

 private:
  exec::TimerQueue timers_{exec::kExecTimerThread};
  QueueTimer timer_;
  std::unique_ptr<jsrun::Runner> scripts_;
};

}  // namespace dms::internal::wire
