// One thread that runs short callbacks at given times; shared by all streams of one etcd client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "service/context/context.h"

namespace dms::etcd {

class TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue() { Stop(); }

  // Runs `fn` on the timer thread once `d` has passed; returns an id for Cancel. Callbacks must not block.
  uint64_t After(Clock::duration d, std::function<void()> fn);
  // Drops a pending callback; one that is already running finishes.
  void Cancel(uint64_t id);
  // Drops every pending callback and joins the thread.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                                          // guarded by mu_
  uint64_t next_id_ = 1;                                                       // guarded by mu_
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> q_;  // guarded by mu_
  std::map<uint64_t, Clock::time_point> when_;                                 // guarded by mu_
  std::thread thread_;                                                         // started by the first After
};

}  // namespace dms::etcd
