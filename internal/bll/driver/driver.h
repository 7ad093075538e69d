// The driver business object: the registry of connected instances, the heartbeat error queue, the route map from
// tables to instances, the group reload that distributes a group's tables over its connected instances, and the
// schema and debug requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/bll/driver/done.h"
#include "internal/bll/driver/driver_ports.h"
#include "internal/model/entity/entity.h"
#include "internal/model/registry/driver_list.h"
#include "service/context/context.h"
#include "service/entitys/types.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::model {
class DriverService;
class DriverError;
}  // namespace dms::model

namespace dms::bll {

class StreamRequests;
class TaskRunner;
namespace detail {
struct DriverSteps;
}  // namespace detail

class Driver final : public DriverCalls {
 public:
  // Background reloads, and reloads whose group's turn came later, run on `reloads`; none holds its thread while
  // its instances answer. The destructor waits for the reloads under way or handed to the runner, so the runner's
  // pool must still run them or drop them.
  // The ports are borrowed and must outlive this object; `autoReload` may be null: no jobs.
  Driver(InstanceQuerier& instances, TableQuerier& tables, AutoReloader* autoReload, TaskRunner& reloads,
         DriverOptions opts = {});
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The registry, the heartbeat queue and the requests over them sit behind parts_: their headers (registry.h,
  // requests.h) carry the stream and protocol types, which the callers of the operations below do not need.
 private:
  struct Parts;
  const std::unique_ptr<Parts> parts_;  // made first and released last, before and after everything below

 public:
  model::DriverService& Service;  // the registry
  model::DriverError& Errors;     // the heartbeat queue
  StreamRequests& Requests;

  std::vector<entity::Driver> FindDrivers(const std::string& projectId) const override;
  // codes::kDriverRequestFailed around every failure of the request.
  [[nodiscard]] Result<std::string> Schema(const Context& ctx, const std::string& projectId,
                                           const std::string& driverId) const;
  [[nodiscard]] Result<json::Value> Debug(const Context& ctx, const std::string& projectId, const std::string& groupId,
                                          std::string data) const;
  // The same, answering later (done.h): no thread waits for the driver. Debug reads the group's rows on this
  // thread first.
  void Schema(const Context& ctx, const std::string& projectId, const std::string& driverId,
              Done<std::string> done) const override;
  void Debug(const Context& ctx, const std::string& projectId, const std::string& groupId, std::string data,
             Done<json::Value> done) const override;

  // Reads the group, fetches its tables, re-arms its job and pushes each connected instance its share. Reloads
  // of one group run one at a time. With loc "grpc" a failure is queued for the heartbeats of the group's
  // connected instances in that project.
  [[nodiscard]] Error Reload(const Context& ctx, const std::string& loc, const std::string& projectId,
                             const std::string& groupId);
  // The same, answering later (done.h): no thread waits for the group's turn or for the instances' answers. The
  // reads and pushes run on this thread when the group is free, else on the reload runner once its turn comes.
  void Reload(const Context& ctx, const std::string& loc, const std::string& projectId, const std::string& groupId,
              ErrDone done) override;
  // Reload with loc "grpc" on the reload runner, bounded by ReloadTimeout. A request made while one for the
  // group is still queued joins it; one made while a reload runs runs once more afterwards.
  //
  // `serviceId` is the instance whose start stream attached or, with `left`, ended. An instance that has left takes
  // no share in any reload until its next start stream attaches, as long as it has no start stream: the streams of
  // a connection reach the server in no fixed order, and those arriving after its entry went make an entry without
  // one. Its next start stream reloads the group again.
  void ReloadInBackground(const std::string& projectId, const std::string& groupId, std::function<void(Error)> done,
                          const std::string& serviceId = "", bool left = false);

  // Runs `fn` while no other reload of the group runs; an ended context before the turn is codes::kReplyTimeout.
  [[nodiscard]] Error WithGroupTurn(const Context& ctx, const std::string& projectId, const std::string& groupId,
                                    const std::function<Error()>& fn);
  // The instance that serves (project, table), if any.
  std::optional<std::string> Route(const std::string& projectId, const std::string& tableId) const;
  // Every instance that serves (project, table) by its group's last reload: under "average" and "all" those the
  // reload handed the table to, under "customized" (where the drivers share the tables out themselves) every
  // enabled instance of a group whose reload read the table.
  std::vector<std::string> Servers(const std::string& projectId, const std::string& tableId) const;

 private:
  // The inner steps, reached by the automatic reload and the tests through driver_detail.h.
  friend struct detail::DriverSteps;

  [[nodiscard]] Result<std::vector<TableSchema>> query(const Context& ctx, const std::string& projectId,
                                                       const std::string& driverType, const std::string& groupId);
  [[nodiscard]] Error reload(const Context& ctx, const std::string& projectId,
                             const std::vector<entity::DriverInstanceSchema>& rows, const entitys::Object& device,
                             const std::vector<TableSchema>& tables);
  void reload(const Context& ctx, const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& rows,
              const entitys::Object& device, const std::vector<TableSchema>& tables, ErrDone done);
  Assignment loadBalance(const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& running,
                         const entitys::Object& device, const std::vector<TableSchema>& tables);
  Assignment all(const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& running,
                 const entitys::Object& device, const std::vector<TableSchema>& tables);
  // Pushes to the instances of `projectId` named by the assignment.
  [[nodiscard]] Error reloadData(const Context& ctx, const std::string& projectId, const Assignment& assignment);
  void reloadData(const Context& ctx, const std::string& projectId, const Assignment& assignment, ErrDone done);

  void reloadLocked(const Context& ctx, const std::string& loc, const std::string& projectId,
                    const std::string& groupId, ErrDone done);
  // Takes the group's turn: true when taken at once. Otherwise `granted` runs once, later: with nothing when the
  // turn has passed to it (on the thread that gave it up, so it must not block), or with codes::kReplyTimeout from
  // the thread that ended `ctx` first.
  bool takeTurn(const Context& ctx, const std::string& key, const ErrDone& granted);
  // Gives the turn to the group's next waiter, or frees the group.
  void releaseTurn(const std::string& key);
  // Runs `fn` on the reload runner, or here when it has no room.
  void post(std::function<void()> fn);
  // Counted, for the destructor, until the last copy goes.
  std::shared_ptr<void> hold();
  // Whether the instance's start stream has ended and not attached again since.
  bool hasLeft(const std::string& projectId, const std::string& serviceId) const;
  // Removes the group's queued reload and returns the callbacks that wait for it.
  std::vector<std::function<void(Error)>> takeQueued(const std::string& key);
  void setRoute(const std::string& projectId, const std::string& tableId, const std::string& serviceId);
  // Replaces what the group's previous reload recorded for Servers: table id to its instances.
  void setServers(const std::string& projectId, const std::string& groupId,
                  std::map<std::string, std::vector<std::string>> byTable);

  InstanceQuerier& instances_;
  TableQuerier& tables_;
  AutoReloader* const autoReload_;  // may be null: no jobs
  const DriverOptions opts_;

  mutable std::mutex routes_mu_;
  // Keyed by (project, table): the joined "%s_%s" text of two projects can be the same ("pc", "x_t9" and
  // "pc_x", "t9").
  std::map<std::pair<std::string, std::string>, std::string> srvIdConfig_;  // guarded by routes_mu_
  // (project, table) to group to the instances that serve it, and (project, group) to its tables there.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<std::string>>>
      servers_;                                                                          // guarded by routes_mu_
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groupTables_;  // guarded by routes_mu_

  // One reload per group at a time: a group present has a reload under way, and the waiters queued behind it in
  // the order they came. A waiter holds no thread.
  struct TurnWaiter;
  std::mutex turns_mu_;
  std::map<std::string, std::deque<std::shared_ptr<TurnWaiter>>> turns_;  // guarded by turns_mu_

  // Background reloads waiting for a pool thread, per group, with the callbacks that wait for them.
  std::mutex queued_mu_;
  std::condition_variable queued_cv_;
  std::map<std::string, std::vector<std::function<void(Error)>>> queued_;  // guarded by queued_mu_
  std::size_t handedOut_ = 0;  // guarded by queued_mu_: reloads under way or given to the runner, not yet gone

  // The instances (project and id, as groupKey) whose start stream has ended and not attached again since.
  mutable std::mutex left_mu_;
  std::set<std::string> left_;  // guarded by left_mu_

  TaskRunner& reloads_;
};

}  // namespace dms::bll
