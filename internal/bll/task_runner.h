// The port through which business objects run work beside their caller, on a pool the wiring owns.
#pragma once

#include <functional>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::bll {

// Room taken for one task in a TaskRunner's queue; given back when dropped unused, or when its task starts.
class TaskSlot {
 public:
  TaskSlot() = default;
  explicit TaskSlot(std::function<void()> release) : release_(std::move(release)) {}
  TaskSlot(TaskSlot&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  TaskSlot& operator=(TaskSlot&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;
  ~TaskSlot() { Release(); }
  void Release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

// Runs work beside the caller, on a bounded pool; the caller does not wait for it. A task is never dropped: its
// room is taken first (Reserve), before the work it follows is done, so a full queue refuses that work instead.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Room for one task, waiting while the queue is full; the end of `ctx` first gives its error.
  [[nodiscard]] virtual Result<TaskSlot> Reserve(const Context& ctx) = 0;
  // Queues `task` in the room `slot` holds.
  virtual void Go(TaskSlot slot, std::function<void()> task) = 0;
  // Queues `task` when there is room now, without waiting; false when there is none or the runner has stopped, and
  // the task is then not kept (the caller runs it itself, or refuses the work).
  [[nodiscard]] virtual bool TryGo(std::function<void()> task) = 0;
};

}  // namespace dms::bll
