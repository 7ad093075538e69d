#include "service/exec/exec.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

namespace dms::exec {

namespace {

std::string currentThreadName() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

void stderrFault(std::string_view thread, std::string_view what) {
  std::fprintf(stderr, "%.*s: fault caught: %.*s\n", static_cast<int>(thread.size()), thread.data(),
               static_cast<int>(what.size()), what.data());
}

std::atomic<FaultReporter> faultReporter{&stderrFault};

}  // namespace

size_t QuotaCores(std::string_view cpu_max) {
  const size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return 0;
  auto number = [](std::string_view s, uint64_t* out) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  uint64_t quota = 0;
  uint64_t period = 0;
  if (!number(cpu_max.substr(0, blank), &quota) || !number(cpu_max.substr(blank + 1), &period) || period == 0 ||
      quota == 0) {
    return 0;  // "max", or nothing that reads
  }
  return static_cast<size_t>((quota + period - 1) / period);
}

size_t Cores() {
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  // cgroup v2: "0::<path>" names the process's group; its cpu.max holds the quota.
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
    std::stringstream text;
    text << max.rdbuf();
    if (const size_t q = QuotaCores(text.str()); q != 0) n = std::min(n, q);
  }
  return n;
}

std::string CurrentFault() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void SetFaultReporter(FaultReporter r) { faultReporter.store(r != nullptr ? r : &stderrFault); }

void ReportFault(std::string_view what) {
  const std::string thread = currentThreadName();
  try {
    faultReporter.load()(thread, what);
  } catch (...) {
    stderrFault(thread, what);  // the reporter itself failed: keep the line
  }
}

void KeepRunning(const std::function<void()>& loop) {
  for (;;) {
    try {
      loop();
      return;
    } catch (...) {
      ReportFault(CurrentFault());
    }
  }
}

void SetThreadName(std::string_view name) {
  char buf[16];
  const size_t n = std::min(name.size(), sizeof(buf) - 1);
  name.copy(buf, n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

Thread::Thread(std::string_view name, std::function<void()> fn)
    : t_([n = std::string(name), fn = std::move(fn)] {
        SetThreadName(n);
        try {
          fn();
        } catch (...) {
          ReportFault(CurrentFault());  // the thread's work is over, the process goes on
        }
      }) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Join();
    t_ = std::move(o.t_);
  }
  return *this;
}

void Thread::Join() {
  if (!t_.joinable()) return;
  // A thread cannot wait for itself; its owner is being torn down from inside it, and std::thread must not be
  // destroyed joinable, so it is let go here (the only place a thread is ever detached).
  if (t_.get_id() == std::this_thread::get_id()) {
    t_.detach();
    return;
  }
  t_.join();
}

WorkerPool::WorkerPool(std::string_view name, size_t min_threads, size_t max_threads, size_t queue_limit,
                       std::chrono::steady_clock::duration idle_life)
    : name_(name),
      min_threads_(std::max<size_t>(min_threads, 1)),
      max_threads_(std::max<size_t>({min_threads, max_threads, 1})),
      queue_limit_(queue_limit),
      idle_life_(idle_life) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < min_threads_; ++i) startLocked();
}

void WorkerPool::startLocked() {
  ++starting_;
  auto it = threads_.emplace(threads_.end());
  // The thread takes mu_ before it reads its own handle, so the handle is in place by then.
  *it = Thread(name_, [this, it] { run(it); });
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  Threads_ ended;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return false;
    ended.swap(ended_);
    if (fullLocked()) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const size_t room = max_threads_ - threads_.size();
    const size_t takers = idle_ + starting_;
    tasks_.push_back(std::move(task));
    // No idle thread left for this task: start one while the bound allows.
    if (tasks_.size() > takers && room > 0) startLocked();
  }
  cv_.notify_one();
  // Threads that ended idle are joined here, outside the lock; they only return by now.
  ended.clear();
  return true;
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return threads_.size();
}

bool WorkerPool::fullLocked() const {
  // Each idle thread, each thread on its way to idle and each thread still to be started takes one task; beyond
  // them the queue holds queue_limit_.
  const size_t room = max_threads_ - threads_.size();
  const size_t takers = idle_ + starting_;
  return tasks_.size() >= takers + room + queue_limit_;
}

bool WorkerPool::Full() const {
  std::lock_guard<std::mutex> g(mu_);
  return stop_ || fullLocked();
}

size_t WorkerPool::Queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

void WorkerPool::Stop() {
  Threads_ all;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    // Threads end once the queue is empty; none is added from here on.
    all.swap(threads_);
    all.splice(all.end(), ended_);
  }
  cv_.notify_all();
  for (auto& t : all) t.Join();
}

void WorkerPool::run(Threads_::iterator self) {
  bool first = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (first) --starting_;
      first = false;
      ++idle_;
      auto ready = [&] { return stop_ || !tasks_.empty(); };
      while (!ready()) {
        if (cv_.wait_for(lk, idle_life_) == std::cv_status::timeout && !ready() && !stop_ &&
            threads_.size() > min_threads_) {
          // Idle above the base: this thread ends, and the next caller joins it.
          --idle_;
          ended_.splice(ended_.end(), threads_, self);
          return;
        }
      }
      --idle_;
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      ReportFault(CurrentFault());
    }
    task = nullptr;  // what the task held goes before the thread waits again
  }
}

TimerQueue::TimerQueue(std::string_view name) : thread_(name, [this] { run(); }) {}

TimerQueue::TimerId TimerQueue::At(Clock::time_point when, std::function<void()> fn) {
  bool earliest = false;
  TimerId id = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return 0;
    id = next_id_++;
    auto it = q_.emplace(std::make_pair(when, id), std::move(fn)).first;
    when_.emplace(id, when);
    earliest = it == q_.begin();
  }
  // Only a new earliest timer moves the thread's wake-up.
  if (earliest) cv_.notify_one();
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  q_.erase(std::make_pair(it->second, id));
  when_.erase(it);
  return true;
}

size_t TimerQueue::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return q_.size();
}

void TimerQueue::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    q_.clear();
    when_.clear();
  }
  cv_.notify_all();
  thread_.Join();
}

void TimerQueue::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (q_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = q_.begin();
    // A copy: Cancel may erase the entry while we wait.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      cv_.wait_until(lk, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    q_.erase(first);
    lk.unlock();
    try {
      fn();
    } catch (...) {
      ReportFault(CurrentFault());
    }
    fn = nullptr;  // what the callback held goes before the lock is taken again
    lk.lock();
  }
}

TimerQueue& TimerQueue::Shared() {
  static TimerQueue* q = [] {
    auto* t = new TimerQueue(kTimerThread);
    std::atexit([] { Shared().Stop(); });
    return t;
  }();
  return *q;
}

}  // namespace dms::exec
