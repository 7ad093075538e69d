/*
 * Runs delayed callbacks one at a time, earliest first, on a thread the first request starts. One
 * map orders them by due time and the other finds that time by id for cancelling, so both change
 * together under the mutex.
 */
#include "service/etcd/timer_queue.h"

namespace dms::etcd {

uint64_t TimerQueue::After(Clock::duration d, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_) return 0;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  uint64_t id = next_id_++;
  Clock::time_point at = Clock::now() + d;
  // The id in the key keeps callbacks due at the same instant apart.
  q_.emplace(std::make_pair(at, id), std::move(fn));
  when_.emplace(id, at);
  cv_.notify_all();
  return id;
}

void TimerQueue::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return;
  q_.erase(std::make_pair(it->second, id));
  when_.erase(it);
}

void TimerQueue::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    q_.clear();
    when_.clear();
    // Moved out so the join happens without mu_, which run() must retake to see stop_.
    t = std::move(thread_);
    cv_.notify_all();
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
}

void TimerQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (q_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = q_.begin();
    // A copy: Cancel may erase the entry while we wait.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    q_.erase(first);
    // Released so that fn can itself call After or Cancel without deadlock.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace dms::etcd
