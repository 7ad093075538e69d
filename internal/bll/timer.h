// The port through which business objects run short callbacks later, on a timer the wiring owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace dms::bll {

class Timer {
 public:
  using Id = uint64_t;
  virtual ~Timer() = default;
  // Runs `fn` once `after` has passed; `fn` must not block. 0 once the timer has stopped: `fn` never runs.
  virtual Id After(std::chrono::milliseconds after, std::function<void()> fn) = 0;
  // True when the callback was still pending and now never runs.
  virtual bool Cancel(Id id) = 0;
};

}  // namespace dms::bll
