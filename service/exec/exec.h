// The execution layer: named threads, a bounded worker pool for blocking work, and one timer queue.
//
// Every thread the process starts is listed in service/exec/threads.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/exec/threads.h"

namespace dms::exec {

// The cores this process may run on: those of its CPU affinity (taskset, a cpuset cgroup), fewer when its cgroup's
// CPU quota allows less; at least 1. What the pools sized by the machine read, where the hardware's count would
// overstate a pinned or limited run.
size_t Cores();
// The cores a cgroup v2 "cpu.max" text ("<quota> <period>", or "max <period>") allows, rounded up; 0 for no limit
// or a text that does not read.
size_t QuotaCores(std::string_view cpu_max);

// Names the calling thread (Linux keeps the first 15 bytes).
void SetThreadName(std::string_view name);

// Reports a fault that a thread of this layer caught at its top (a task, a timer callback or a thread body that
// threw): the calling thread's name and the fault's text. The default writes a line to standard error; the logger
// puts its own in. Nothing this layer runs ends the process by throwing.
using FaultReporter = void (*)(std::string_view thread, std::string_view what);
void SetFaultReporter(FaultReporter r);
void ReportFault(std::string_view what);
// The text of the exception being handled (call inside a catch block).
std::string CurrentFault();

// Runs `loop` (an event loop's run, say) again whenever it ends by throwing, reporting each fault; returns when
// it returns.
void KeepRunning(const std::function<void()>& loop);

// A named thread joined by its destructor (a std::jthread that names itself).
class Thread {
 public:
  Thread() = default;
  Thread(std::string_view name, std::function<void()> fn);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  bool Joinable() const { return t_.joinable(); }
  // Waits for the thread; a no-op when it is the calling thread or already joined.
  void Join();

 private:
  std::thread t_;
};

// How long a pool thread above the pool's base size stays idle before it ends.
inline constexpr std::chrono::seconds kDefaultIdleThreadLife{30};

// Named threads running tasks in order of arrival. The pool starts `min_threads` and adds a thread whenever a task
// arrives while every thread is busy, up to `max_threads`, so a burst of short blocking steps does not queue behind
// one another until the bound; a thread above `min_threads` that finds no task for `idle_life` ends. Beyond the
// bound the queue is bounded: a task is refused (and counted) when `queue_limit` tasks already wait, so a burst
// shows as refusals instead of unbounded memory and latency. A task that throws is reported (ReportFault) and the
// thread goes on.
class WorkerPool {
 public:
  // A fixed pool of at least one thread.
  WorkerPool(std::string_view name, size_t threads, size_t queue_limit)
      : WorkerPool(name, threads, threads, queue_limit) {}
  // At least one thread to start with; max_threads below min_threads counts as min_threads.
  WorkerPool(std::string_view name, size_t min_threads, size_t max_threads, size_t queue_limit,
             std::chrono::steady_clock::duration idle_life = kDefaultIdleThreadLife);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (counted in Refused) or the pool has stopped; the task is then not kept.
  [[nodiscard]] bool TrySubmit(std::function<void()> task);
  // Runs what is already queued, then joins the threads. Safe to call more than once; not from a pool thread.
  void Stop();

  // Tasks refused because the queue was full.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // Threads running now (the base, and those added that have not ended idle).
  size_t Threads() const;
  size_t MaxThreads() const { return max_threads_; }
  size_t QueueLimit() const { return queue_limit_; }
  // Tasks waiting for a thread.
  size_t Queued() const;
  // True when TrySubmit would refuse a task now (queue full or pool stopped); nothing is counted.
  bool Full() const;

 private:
  using Threads_ = std::list<Thread>;
  void run(Threads_::iterator self);
  // Starts one more thread. Called with mu_ held.
  void startLocked();
  // Whether the queue has no room for one more task. Called with mu_ held.
  bool fullLocked() const;

  const std::string name_;
  const size_t min_threads_;
  const size_t max_threads_;
  const size_t queue_limit_;
  const std::chrono::steady_clock::duration idle_life_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_: threads waiting for a task
  size_t starting_ = 0;                      // guarded by mu_: threads started that have not yet come to wait
  bool stop_ = false;                        // guarded by mu_
  std::atomic<uint64_t> refused_{0};
  Threads_ threads_;  // guarded by mu_: the running threads
  Threads_ ended_;    // guarded by mu_: threads that ended idle, to be joined by the next caller
};

using Clock = std::chrono::steady_clock;

// One thread running short callbacks at given times. Registration is O(log n) and wakes the thread only when the
// new timer is the earliest, so many timers registered at a steady rate cost no wake-ups of their own. Callbacks
// run one at a time on the timer thread and must not block: hand blocking work to a pool.
class TimerQueue {
 public:
  using TimerId = uint64_t;

  explicit TimerQueue(std::string_view name = kTimerThread);
  ~TimerQueue() { Stop(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` at `when` (at once when it has passed). Returns the id for Cancel; 0 once the queue has stopped.
  TimerId At(Clock::time_point when, std::function<void()> fn);
  TimerId After(Clock::duration d, std::function<void()> fn) { return At(Clock::now() + d, std::move(fn)); }
  // True when the timer was still pending and now never runs; false when it has run, is running, or is unknown.
  bool Cancel(TimerId id);
  // Drops every pending timer and joins the thread; later registrations are refused.
  void Stop();

  // Pending timers.
  size_t Size() const;

  // The process's queue ("dms-timer"): never freed, since contexts may end during static teardown; its thread is
  // stopped at exit.
  static TimerQueue& Shared();

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> q_;  // guarded by mu_
  std::unordered_map<TimerId, Clock::time_point> when_;                       // guarded by mu_
  TimerId next_id_ = 1;                                                       // guarded by mu_
  bool stop_ = false;                                                         // guarded by mu_
  Thread thread_;
};

}  // namespace dms::exec
