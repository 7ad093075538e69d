// A TaskRunner over a worker pool of the execution layer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/bll/task_runner.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/exec/exec.h"
#include "service/logger/logger.h"

namespace dms::internal::wire {

// The pool's queue room is handed out before the work a task follows is done: a task that holds room always finds
// a place in the queue (room is given back when the task starts), so no task is lost to a full queue.
class PoolTaskRunner : public bll::TaskRunner {
 public:
  // `refused` is the line logged for a task the stopped pool no longer takes.
  PoolTaskRunner(exec::WorkerPool& pool, std::string refused)
      : pool_(pool), refused_(std::move(refused)), room_(std::make_shared<Room>(pool.QueueLimit())) {}
  Result<bll::TaskSlot> Reserve(const Context& ctx) override {
    std::unique_lock<std::mutex> l(room_->mu);
    if (!ctx.Wait(l, room_->cv, [&] { return room_->taken < room_->size; })) {
      return errors::Plain(std::string(ctx.ErrText()));
    }
    ++room_->taken;
    // The room outlives this runner: queued tasks give theirs back whenever they start.
    return bll::TaskSlot([room = room_] { room->GiveBack(); });
  }
  void Go(bll::TaskSlot slot, std::function<void()> task) override {
    // Refused only once the pool has stopped, when the service is going down.
    if (!submit(std::move(slot), std::move(task))) logger::Errorf("%s", refused_);
  }
  bool TryGo(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> l(room_->mu);
      if (room_->taken >= room_->size) return false;
      ++room_->taken;
    }
    return submit(bll::TaskSlot([room = room_] { room->GiveBack(); }), std::move(task));
  }

 private:
  // False when the pool has stopped; the slot's room is then given back.
  bool submit(bll::TaskSlot slot, std::function<void()> task) {
    auto held = std::make_shared<bll::TaskSlot>(std::move(slot));
    return pool_.TrySubmit([held, task = std::move(task)] {
      held->Release();
      task();
    });
  }

  struct Room {
    explicit Room(std::size_t n) : size(n) {}
    void GiveBack() {
      {
        std::lock_guard<std::mutex> l(mu);
        --taken;
      }
      cv.notify_one();
    }
    const std::size_t size;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t taken = 0;  // guarded by mu
  };

  exec::WorkerPool& pool_;
  const std::string refused_;
  std::shared_ptr<Room> room_;
};

}  // namespace dms::internal::wire
