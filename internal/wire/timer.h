// The business objects' Timer over a timer queue of the execution layer.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "internal/bll/timer.h"
#include "service/exec/exec.h"

namespace dms::internal::wire {

class QueueTimer final : public bll::Timer {
 public:
  explicit QueueTimer(exec::TimerQueue& queue) : queue_(queue) {}
  Id After(std::chrono::milliseconds after, std::function<void()> fn) override {
    return queue_.After(after, std::move(fn));
  }
  bool Cancel(Id id) override { return queue_.Cancel(id); }

 private:
  exec::TimerQueue& queue_;
};

}  // namespace dms::internal::wire
