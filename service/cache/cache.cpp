/*
 * Runs a function periodically in one of two modes: a loop on the sweeper's own thread, or a
 * one-shot timer that arms its successor after each run. In both the interval counts from the end
 * of a run, so runs never overlap and a slow one delays the next. The destructor sets the mode's
 * stop flag under its mutex, then waits for a run in progress.
 */
#include "service/cache/cache.h"

#include <pthread.h>

namespace dms::cache {

Sweeper::Sweeper(std::string thread_name, Clock::duration interval, std::function<void()> fn)
    : name_(std::move(thread_name)), interval_(interval), fn_(std::move(fn)) {
  thread_ = std::thread([this] { loop(); });
}

Sweeper::Sweeper(exec::TimerQueue& timers, Clock::duration interval, std::function<void()> fn)
    : interval_(interval), fn_(std::move(fn)), timers_(&timers), state_(std::make_shared<State>()) {
  // Held until arm has stored the timer id; otherwise a callback firing at once could clear
  // pending first and leave a stale id behind.
  std::lock_guard<std::mutex> g(state_->mu);
  arm(state_, timers, interval_, &fn_);
}

// With st->mu held. fn stays valid while stop is not set: the destructor sets it before fn goes.
void Sweeper::arm(const std::shared_ptr<State>& st, exec::TimerQueue& timers, Clock::duration interval,
                  const std::function<void()>* fn) {
  st->pending = timers.After(interval, [weak = std::weak_ptr<State>(st), &timers, interval, fn] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->pending = 0;
      if (s->stop) return;
      s->running = true;
    }
    // The function runs without the lock, so the destructor can set stop meanwhile; running tells
    // it to wait.
    try {
      (*fn)();
    } catch (...) {
      exec::ReportFault(exec::CurrentFault());
    }
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->running = false;
      if (!s->stop) arm(s, timers, interval, fn);
    }
    // The destructor may return as soon as running is false, so s keeps the condition variable
    // alive for this call.
    s->cv.notify_all();
  });
}

Sweeper::~Sweeper() {
  if (state_) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stop = true;
    // During a run pending is 0 and there is nothing to cancel; the wait below covers that case.
    if (state_->pending != 0) timers_->Cancel(state_->pending);
    state_->pending = 0;
    // A sweep under way ends before what it sweeps goes.
    state_->cv.wait(lock, [this] { return !state_->running; });
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sweeper::loop() {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A time-out yields false and leads to a run; true means stop_ was set.
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace dms::cache
