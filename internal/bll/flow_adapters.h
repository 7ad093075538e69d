// The driver events' flow trigger and task pool over the flow start, the platform API client and a worker pool.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/client.h"
#include "apiclient/engine_methods.h"
#include "internal/bll/ports.h"
#include "service/exec/exec.h"
#include "service/flow/trigger.h"
#include "service/interfaces/interfaces.h"
#include "service/logger/logger.h"
#include "service/redisdb/redisdb.h"

namespace dms::bll {

class ClientFlowEngine : public flow::FlowEngine {
 public:
  explicit ClientFlowEngine(apiclient::Client& c) : c_(c) {}
  Result<flow::RunResponse> Run(const Context& ctx, const std::string& project, const std::string& config,
                                const std::string& element, const json::Value& variables) override {
    auto r = apiclient::Run(c_, ctx, project, config, element, variables);
    if (r.err) return r.err;
    return flow::RunResponse{r.value() ? r.value()->job() : std::string()};
  }

 private:
  apiclient::Client& c_;
};

class FlowEventTrigger : public EventTrigger {
 public:
  FlowEventTrigger(redisdb::Client& redis, std::shared_ptr<interfaces::DataAquisitionClient> data,
                   flow::FlowEngine& engine)
      : redis_(redis), data_(std::move(data)), engine_(engine) {}
  Error TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                               const entitys::DriverEvent& event) override {
    return flow::TriggerExecDriverEvent(ctx, redis_, *data_, engine_, project, event);
  }

 private:
  redisdb::Client& redis_;
  std::shared_ptr<interfaces::DataAquisitionClient> data_;
  flow::FlowEngine& engine_;
};

// The pool's queue room is handed out before the events are stored: a task that holds room always finds a place
// in the queue (room is given back when the task starts), so no stored event loses its flows.
class PoolTaskRunner : public TaskRunner {
 public:
  explicit PoolTaskRunner(exec::WorkerPool& pool) : pool_(pool), room_(std::make_shared<Room>(pool.QueueLimit())) {}
  Result<TaskSlot> Reserve(const Context& ctx) override {
    std::unique_lock<std::mutex> l(room_->mu);
    if (!ctx.Wait(l, room_->cv, [&] { return room_->taken < room_->size; })) {
      return errors::Plain(std::string(ctx.ErrText()));
    }
    ++room_->taken;
    // The room outlives this runner: queued tasks give theirs back whenever they start.
    return TaskSlot([room = room_] { room->GiveBack(); });
  }
  void Go(TaskSlot slot, std::function<void()> task) override {
    auto held = std::make_shared<TaskSlot>(std::move(slot));
    // Refused only once the pool has stopped, when the service is going down.
    if (!pool_.TrySubmit([held, task = std::move(task)] {
          held->Release();
          task();
        })) {
      logger::Errorf("驱动事件流程任务池已停止,流程未触发");
    }
  }

 private:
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
  std::shared_ptr<Room> room_;
};

}  // namespace dms::bll
