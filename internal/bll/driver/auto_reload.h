// Automatic reload of driver groups: a job per (project, group) that compares the group device and tables with
// those of the last reload and reloads the group only when they differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/bll/driver/driver_ports.h"
#include "service/cron/custom_cron.h"

namespace dms::bll {

// The group's setting, from the main row's `autoReload` map.
struct DriverInstanceAutoReload {
  bool Disable = false;
  std::string CronExpression;
  std::string Method;  // never serialised
};

// What the jobs need of the scheduler.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  [[nodiscard]] virtual Result<cron::EntryID> AddFuncExt(const std::string& spec, std::function<void()> cmd) = 0;
  virtual void Remove(cron::EntryID id) = 0;
};

class CronScheduler : public Scheduler {
 public:
  explicit CronScheduler(cron::CustomCron& c) : c_(c) {}
  Result<cron::EntryID> AddFuncExt(const std::string& spec, std::function<void()> cmd) override {
    return c_.AddFuncExt(spec, std::move(cmd));
  }
  void Remove(cron::EntryID id) override { c_.Remove(id); }

 private:
  cron::CustomCron& c_;
};

// One holder per (project, group).
struct AutoReloadRunning {
  std::mutex lock;            // held while the group's job is armed
  cron::EntryID EntryID = 0;  // guarded by lock
};

class AutoReloadJobs : public AutoReloader {
 public:
  // The driver a job is armed for must outlive the scheduler's jobs (stop the scheduler first).
  AutoReloadJobs(InstanceQuerier& instances, Scheduler& cron, std::chrono::seconds timeout)
      : instances_(instances), cron_(cron), timeout_(timeout) {}

  Error AutoReload(const Context& ctx, Driver& driver, const std::string& projectId, const std::string& groupId,
                   const std::vector<entity::DriverInstanceSchema>& rows,
                   const std::vector<TableSchema>& tables) override;

  static bool diff(const std::vector<TableSchema>& oldTables, const std::vector<TableSchema>& newTables);
  static bool diffDevice(const DeviceSchema& oldDevice, const DeviceSchema& newDevice);

 private:
  std::shared_ptr<AutoReloadRunning> holder(const std::string& projectId, const std::string& groupId);

  InstanceQuerier& instances_;
  Scheduler& cron_;
  const std::chrono::seconds timeout_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AutoReloadRunning>> config_;  // guarded by mu_; key project and group
};

// The setting of `raw`, strictly typed: "disable" a boolean, "cronExpression" a text.
[[nodiscard]] Result<DriverInstanceAutoReload> DecodeAutoReload(const json::Value& raw);

}  // namespace dms::bll
