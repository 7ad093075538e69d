/*
 * A group reload is a chain of callbacks: it takes its group's turn, reads the rows and tables,
 * re-arms the job, splits the tables over the connected instances, pushes start configurations,
 * and gives the turn back after the last answer. The blocking overloads wrap the asynchronous ones
 * in Wait or WaitError. Background requests for a group gather in queued_ until the runner starts
 * their task, which then follows the same path. Routes, turns, the queue and departed instances
 * each have their own mutex, released before any waiting callback runs. hold() counts the work
 * that still refers to the object, so that the destructor can wait for it.
 */
#include "internal/bll/driver/driver.h"

#include <atomic>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "driver/driver.pb.h"
#include "internal/bll/driver/requests.h"
#include "internal/bll/task_runner.h"
#include "internal/codes/codes.h"
#include "internal/model/registry/registry.h"
#include "service/exec/exec.h"
#include "service/logger/logger.h"

namespace dms::bll {
namespace {

// The separator keeps different pairs apart: without it ("a", "bc") and ("ab", "c") would share
// one key. left_ uses the same form with an instance id in place of the group's.
std::string groupKey(const std::string& projectId, const std::string& groupId) { return projectId + '\x1f' + groupId; }

// The configuration before any tables are handed out; loadBalance and all fill Tables afterwards.
// The device comes from the argument because the whole group shares one.
DriverInstanceConfig configOf(const entity::DriverInstanceSchema& row, const entitys::Object& device) {
  return DriverInstanceConfig{row.ID, row.Name, row.DriverType, device, {}};
}

// A reload step that threw: the reload's error, with the fault's text.
Error reloadFault(const Context& ctx) {
  // Called from catch blocks, while the exception is still the one being handled.
  const std::string what = exec::CurrentFault();
  logger::WithContext(ctx).Errorf("重载处理异常: %s", what);
  return errors::WrapResponseWithFieldText(errors::Plain("重载处理异常: " + what), 500, "", 500, errors::EmptyData(),
                                           "服务器发生错误");
}

}  // namespace

// Member order matters: Requests is built over Service, so Service must be declared before it, and
// is then also destroyed after it.
struct Driver::Parts {
  explicit Parts(std::size_t sendLimit) : Requests(Service, sendLimit) {}
  model::DriverService Service;
  model::DriverError Errors;
  StreamRequests Requests;
};

// The three public references are bound to members of parts_, so parts_ has to be initialized
// before them.
Driver::Driver(InstanceQuerier& instances, TableQuerier& tables, AutoReloader* autoReload, TaskRunner& reloads,
               DriverOptions opts)
    : parts_(std::make_unique<Parts>(opts.SendLimit)),
      Service(parts_->Service),
      Errors(parts_->Errors),
      Requests(parts_->Requests),
      instances_(instances),
      tables_(tables),
      autoReload_(autoReload),
      opts_(opts),
      reloads_(reloads) {}

Driver::~Driver() {
  // Reloads already handed out still run (each bounded by its timeout) or are dropped by a stopped runner; none
  // may outlive this object.
  std::unique_lock<std::mutex> l(queued_mu_);
  queued_cv_.wait(l, [this] { return handedOut_ == 0; });
}

std::vector<entity::Driver> Driver::FindDrivers(const std::string& projectId) const {
  return Service.Drivers(projectId);
}

Result<std::string> Driver::Schema(const Context& ctx, const std::string& projectId,
                                   const std::string& driverId) const {
  return Wait<std::string>([&](Done<std::string> d) { Schema(ctx, projectId, driverId, std::move(d)); });
}

void Driver::Schema(const Context& ctx, const std::string& projectId, const std::string& driverId,
                    Done<std::string> done) const {
  Requests.GrpcSchema(ctx, projectId, driverId, [done = std::move(done)](Result<std::string> r) {
    if (r.err) return done(codes::WrapEmptyData(r.err, codes::kDriverRequestFailed));
    done(std::move(r));
  });
}

Result<json::Value> Driver::Debug(const Context& ctx, const std::string& projectId, const std::string& groupId,
                                  std::string data) const {
  return Wait<json::Value>([&](Done<json::Value> d) { Debug(ctx, projectId, groupId, std::move(data), std::move(d)); });
}

// Picks the first row that is not disabled and sends a single request; an unset Disable counts as
// enabled. The loop returns right after sending, so data and done are moved from once. With no
// enabled row the answer is the not-found error.
void Driver::Debug(const Context& ctx, const std::string& projectId, const std::string& groupId, std::string data,
                   Done<json::Value> done) const {
  Result<std::vector<entity::DriverInstanceSchema>> rows =
      instances_.QueryOneOrClusterInstance(ctx, projectId, groupId);
  if (rows.err) return done(rows.err);
  for (const auto& row : rows.value()) {
    if (row.Disable.value_or(false)) continue;
    Requests.GrpcDebug(ctx, projectId, row.ID, std::move(data), [done = std::move(done)](Result<json::Value> r) {
      if (r.err) return done(codes::WrapEmptyData(r.err, codes::kDriverRequestFailed));
      done(std::move(r));
    });
    return;
  }
  done(model::NotFoundError());
}

std::optional<std::string> Driver::Route(const std::string& projectId, const std::string& tableId) const {
  std::lock_guard<std::mutex> l(routes_mu_);
  auto it = srvIdConfig_.find({projectId, tableId});
  if (it == srvIdConfig_.end()) return std::nullopt;
  return it->second;
}

void Driver::setRoute(const std::string& projectId, const std::string& tableId, const std::string& serviceId) {
  std::lock_guard<std::mutex> l(routes_mu_);
  srvIdConfig_[{projectId, tableId}] = serviceId;
}

std::vector<std::string> Driver::Servers(const std::string& projectId, const std::string& tableId) const {
  std::lock_guard<std::mutex> l(routes_mu_);
  std::vector<std::string> out;
  auto it = servers_.find({projectId, tableId});
  if (it == servers_.end()) return out;
  for (const auto& [group, ids] : it->second) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

// Replaces the group's whole record under one lock, so Servers sees either the old reload or the
// new one. groupTables_ remembers which tables the group had: if it had t1 and t2 and now has t2
// alone, its entry under t1 goes, while other groups serving t1 keep theirs.
void Driver::setServers(const std::string& projectId, const std::string& groupId,
                        std::map<std::string, std::vector<std::string>> byTable) {
  std::lock_guard<std::mutex> l(routes_mu_);
  std::vector<std::string>& tables = groupTables_[{projectId, groupId}];
  for (const auto& t : tables) {
    auto it = servers_.find({projectId, t});
    if (it == servers_.end()) continue;
    it->second.erase(groupId);
    if (it->second.empty()) servers_.erase(it);
  }
  tables.clear();
  for (auto& [t, ids] : byTable) {
    tables.push_back(t);
    servers_[{projectId, t}][groupId] = std::move(ids);
  }
}

// One queued request for a group's turn. Both the thread that gives the turn up and the end of the
// context try to set claimed; the one that finds it false calls granted, so granted runs once.
struct Driver::TurnWaiter {
  ErrDone granted;
  std::atomic<bool> claimed{false};  // by the turn or by the end of the context, whichever comes first
  DoneRegistration reg;              // written once, by takeTurn, before its own reference goes
};

std::shared_ptr<void> Driver::hold() {
  {
    std::lock_guard<std::mutex> l(queued_mu_);
    ++handedOut_;
  }
  // A shared_ptr built with a deleter runs it even for a null pointer, so the last copy to go
  // lowers the count. The notification is sent under the lock: otherwise the destructor could see
  // zero and destroy the condition variable before notify_all is done with it.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> l(queued_mu_);
    --handedOut_;
    queued_cv_.notify_all();
  });
}

bool Driver::takeTurn(const Context& ctx, const std::string& key, const ErrDone& granted) {
  auto w = std::make_shared<TurnWaiter>();
  w->granted = granted;
  {
    std::lock_guard<std::mutex> l(turns_mu_);
    // A key present in turns_ means the turn is taken, even with an empty queue. Inserting it
    // takes the turn; finding it there means joining the waiters at the back.
    auto [it, fresh] = turns_.try_emplace(key);
    if (fresh) return true;
    it->second.push_back(w);
  }
  std::weak_ptr<TurnWaiter> weak = w;
  // The callback holds the waiter weakly because the waiter owns the registration, and a strong
  // reference would keep both alive in a cycle. Another thread may already have granted the turn
  // by now; the local w keeps the waiter alive until reg is written.
  w->reg = ctx.OnDone([this, key, weak] {
    std::shared_ptr<TurnWaiter> w = weak.lock();
    if (!w || w->claimed.exchange(true)) return;
    {
      std::lock_guard<std::mutex> l(turns_mu_);
      // Finds nothing to erase when releaseTurn has already popped this waiter; that thread then
      // sees claimed set and moves on.
      if (auto it = turns_.find(key); it != turns_.end()) std::erase(it->second, w);
    }
    w->granted(errors::New400Response(codes::kReplyTimeout, "发送grpc请求响应超时"));
  });
  return false;
}

// The key stays in turns_ while the turn passes from one waiter to the next, so a newcomer cannot
// slip in between. It is erased when no waiter is left, which frees the group. Call it once for
// each turn taken; granted runs here on the calling thread, outside the lock.
void Driver::releaseTurn(const std::string& key) {
  for (;;) {
    std::shared_ptr<TurnWaiter> next;
    {
      std::lock_guard<std::mutex> l(turns_mu_);
      auto it = turns_.find(key);
      if (it == turns_.end()) return;
      if (it->second.empty()) {
        turns_.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    // A waiter whose context has just ended is answered by its own callback; the turn goes on to the next.
    if (next->claimed.exchange(true)) continue;
    next->granted(nullptr);
    return;
  }
}

void Driver::post(std::function<void()> fn) {
  // The function is shared with the lambda so that it can still be run here when TryGo turns the
  // lambda down.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  if (!reloads_.TryGo([task] { (*task)(); })) (*task)();
}

// Blocks the calling thread until the turn comes. A throw from fn becomes an error, so releaseTurn
// is reached either way. fn must not wait for the same group's turn: it would be waiting for
// itself.
Error Driver::WithGroupTurn(const Context& ctx, const std::string& projectId, const std::string& groupId,
                            const std::function<Error()>& fn) {
  const std::string key = groupKey(projectId, groupId);
  if (Error err = WaitError([&](ErrDone d) {
        if (takeTurn(ctx, key, d)) d(nullptr);
      })) {
    return err;
  }
  Error err;
  try {
    err = fn();
  } catch (...) {
    err = reloadFault(ctx);
  }
  releaseTurn(key);
  return err;
}

Error Driver::Reload(const Context& ctx, const std::string& loc, const std::string& projectId,
                     const std::string& groupId) {
  return WaitError([&](ErrDone d) { Reload(ctx, loc, projectId, groupId, std::move(d)); });
}

// The work carries everything by value because it may run after this call has returned, on another
// thread. Its hold is taken before the turn is asked for, so the destructor also waits for
// requests that are still queued.
void Driver::Reload(const Context& ctx, const std::string& loc, const std::string& projectId,
                    const std::string& groupId, ErrDone done) {
  const std::string key = groupKey(projectId, groupId);
  auto work = [this, ctx, loc, projectId, groupId, key, done, held = hold()] {
    // The caller is answered and the turn given back once, whether the steps end by their callback or by a throw.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Copies of this callback share the answered flag, so a throw after the answer neither answers
    // again nor releases a turn that may already belong to another reload.
    ErrDone end = [this, key, done, held, answered](Error err) {
      if (answered->exchange(true)) return;
      // Declared before done is called, so the turn is released after it, and also if done throws.
      // Since done runs while the turn is held, it must not block on another reload of the same
      // group.
      std::shared_ptr<void> release(nullptr, [this, &key](void*) { releaseTurn(key); });
      done(std::move(err));
    };
    try {
      // This may return with the pushes still unanswered; the turn then stays taken until the last
      // answer calls end.
      reloadLocked(ctx, loc, projectId, groupId, end);
    } catch (...) {
      end(reloadFault(ctx));
    }
  };
  // A turn given up by another reload comes on the thread that ended it (a reply, a timer): the work goes to the
  // runner.
  if (takeTurn(ctx, key, [this, work, done](Error err) {
        if (err) return done(std::move(err));
        post(work);
      })) {
    work();
  }
}

// Runs with the group's turn held and reports through done on every path. Failures up to the
// instance lookup go to done alone; later ones pass through finish, which can also queue them for
// heartbeats.
void Driver::reloadLocked(const Context& ctx, const std::string& loc, const std::string& projectId,
                          const std::string& groupId, ErrDone done) {
  Result<std::vector<entity::DriverInstanceSchema>> rows = instances_.QueryInstance(ctx, projectId, groupId);
  if (rows.err) return done(rows.err);
  if (rows.value().empty()) return done(errors::New400Response(codes::kInstanceNotFound, "未查到对应的驱动实例"));

  // The device comes from a row whose run mode is "one" or "cluster", the last one if there are
  // several, and stays empty if there is none.
  entitys::Object device;
  for (const auto& row : rows.value()) {
    if (row.RunMode == "one" || row.RunMode == "cluster") device = row.Device;
  }
  const std::string driverType = rows.value().front().DriverType;

  std::unordered_set<std::string> members;
  for (const auto& row : rows.value()) members.insert(row.ID);
  // Captures its data by value because the final answer may come after this method has returned.
  // The error is queued before done runs, thus before the turn goes to the next reload.
  ErrDone finish = [this, loc, projectId, members = std::move(members), done = std::move(done)](Error err) {
    if (err && loc == "grpc") {
      // Only the connected instances of this project's group hear of it.
      for (const auto& [id, entry] : Service.ServiceMap()) {
        if (entry->Meta.ProjectId != projectId || members.count(id) == 0) continue;
        pb::Error e;
        e.set_code(pb::Error::Start);
        e.set_message(err.Text());
        Errors.Set(projectId, id, std::move(e));
      }
    }
    done(std::move(err));
  };

  Result<std::vector<TableSchema>> tables = query(ctx, projectId, driverType, groupId);
  if (tables.err) return finish(tables.err);
  if (autoReload_ != nullptr) {
    if (Error e = autoReload_->AutoReload(ctx, *this, projectId, groupId, rows.value(), tables.value())) {
      return finish(codes::WrapEmptyData(e, codes::kAutoReloadArm));
    }
  }
  reload(ctx, projectId, rows.value(), device, tables.value(), std::move(finish));
}

bool Driver::hasLeft(const std::string& projectId, const std::string& serviceId) const {
  std::lock_guard<std::mutex> l(left_mu_);
  return left_.count(groupKey(projectId, serviceId)) != 0;
}

// The attach or leave is recorded before the queue is looked at, so a request that merely joins a
// queued reload still has its change seen by that reload.
void Driver::ReloadInBackground(const std::string& projectId, const std::string& groupId,
                                std::function<void(Error)> done, const std::string& serviceId, bool left) {
  if (!serviceId.empty()) {
    std::lock_guard<std::mutex> l(left_mu_);
    if (left) {
      left_.insert(groupKey(projectId, serviceId));
    } else {
      left_.erase(groupKey(projectId, serviceId));
    }
  }
  const std::string key = groupKey(projectId, groupId);
  {
    std::lock_guard<std::mutex> l(queued_mu_);
    auto [it, fresh] = queued_.try_emplace(key);
    it->second.push_back(std::move(done));
    if (!fresh) return;  // a queued reload will read the group afresh
  }
  // At most one reload per group waits in the runner's queue, which the wiring sizes so that this never waits.
  Result<TaskSlot> slot = reloads_.Reserve(Context::Background());
  if (slot.err) {
    // No task will run for this key, so its entry must go: left in queued_, it would make later
    // requests join a reload that never starts. Callbacks that joined in the meantime get the same
    // error.
    for (auto& w : takeQueued(key)) {
      if (w) w(slot.err);
    }
    return;
  }
  // Counts the task from here until the runner lets it go, dropped, or until its reload has answered.
  std::shared_ptr<void> handedOut = hold();
  reloads_.Go(std::move(slot.value()), [this, key, projectId, groupId, handedOut = std::move(handedOut)] {
    // The entry is taken before the group is read. A request arriving after this point finds no
    // entry and queues another reload, so a change this one may have missed is still picked up.
    std::vector<std::function<void(Error)>> waiting = takeQueued(key);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), opts_.ReloadTimeout);
    // The callback keeps handedOut, so the destructor waits until the instances have answered or
    // the timeout has ended the wait, not just until this task returns.
    Reload(ctx, "grpc", projectId, groupId, [waiting = std::move(waiting), cancel, handedOut](Error err) {
      cancel();
      for (auto& w : waiting) {
        if (w) w(err);
      }
    });
  });
}

// The key must be present: find is used without a check. ReloadInBackground inserts it before
// either of its two calls here.
std::vector<std::function<void(Error)>> Driver::takeQueued(const std::string& key) {
  std::lock_guard<std::mutex> l(queued_mu_);
  auto it = queued_.find(key);
  std::vector<std::function<void(Error)>> waiting = std::move(it->second);
  queued_.erase(it);
  return waiting;
}

Result<std::vector<TableSchema>> Driver::query(const Context& ctx, const std::string& projectId,
                                               const std::string& driverType, const std::string& groupId) {
  Result<std::vector<TableSchema>> r =
      tables_.QueryTableSchemaDeviceByDriverAndGroup(ctx, projectId, driverType, groupId);
  if (r.err) return codes::WrapEmptyData(r.err, codes::kGroupTablesFailed);
  for (auto& t : r.value()) {
    // Disabled and switched-off devices are dropped, but a table left without devices stays in the
    // list and is still assigned.
    std::erase_if(t.Devices, [](const TableDataSchema& d) { return d.Disable || d.Off; });
  }
  return r;
}

Error Driver::reload(const Context& ctx, const std::string& projectId,
                     const std::vector<entity::DriverInstanceSchema>& rows, const entitys::Object& device,
                     const std::vector<TableSchema>& tables) {
  return WaitError([&](ErrDone d) { reload(ctx, projectId, rows, device, tables, std::move(d)); });
}

void Driver::reload(const Context& ctx, const std::string& projectId,
                    const std::vector<entity::DriverInstanceSchema>& rows, const entitys::Object& device,
                    const std::vector<TableSchema>& tables, ErrDone done) {
  std::unordered_set<std::string> connected;
  for (const auto& [id, entry] : Service.ServiceMap(projectId)) {
    // Streams of an instance that has left may arrive after its entry went and make an entry without a start
    // stream: such an instance takes no tables.
    if (!entry->GetStartStreamServer() && hasLeft(projectId, id)) continue;
    connected.insert(id);
  }
  // Rows that are not connected are in neither list. Connected rows are split by Disable, and both
  // kinds get the group's device in place of their own.
  std::vector<entity::DriverInstanceSchema> running, disabled;
  for (const auto& row : rows) {
    if (connected.count(row.ID) == 0) continue;
    entity::DriverInstanceSchema r = row;
    r.Device = device;
    (r.Disable.value_or(false) ? disabled : running).push_back(std::move(r));
  }
  if (running.empty() && disabled.empty())
    return done(errors::New400Response(codes::kNoAvailableInstance, "查询的可用驱动实例列表都为空"));

  // Rows cannot be empty here, since at least one of them ended up in running or disabled.
  const std::string& mode = rows.front().Distributed;
  Assignment assignment;
  std::map<std::string, std::vector<std::string>> served;  // table id to the instances that report on it
  if (mode == "all") {
    assignment = all(projectId, running, device, tables);
  } else if (mode != "customized") {
    assignment = loadBalance(projectId, running, device, tables);
  } else {
    // In this mode no share is computed for the running instances. Every enabled row is recorded
    // as serving every table, whether connected or not.
    for (const auto& t : tables) {
      std::vector<std::string>& ids = served[t.ID];
      for (const auto& row : rows) {
        if (!row.Disable.value_or(false)) ids.push_back(row.ID);
      }
    }
  }
  for (const auto& [id, cfg] : assignment) {
    for (const auto& t : cfg.Tables) served[t.ID].push_back(id);
  }
  setServers(projectId, rows.front().GroupId, std::move(served));
  // Connected but disabled instances are pushed a configuration without tables. They are added
  // after the served map is built and do not appear in Servers.
  for (const auto& row : disabled) assignment.emplace_back(row.ID, configOf(row, device));
  reloadData(ctx, projectId, assignment, std::move(done));
}

// Gives each running instance a consecutive block of tables, so the order of both lists decides
// who gets what. Each table goes to exactly one instance, which also becomes its route. With no
// running instance the loop body, and with it the division by n, is not reached.
Assignment Driver::loadBalance(const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& running,
                               const entitys::Object& device, const std::vector<TableSchema>& tables) {
  Assignment out;
  const std::size_t n = running.size(), m = tables.size();
  for (std::size_t k = 0; k < n; ++k) {
    DriverInstanceConfig cfg = configOf(running[k], device);
    std::size_t from = 0, to = 0;
    if (n < m) {
      // With 7 tables and 3 instances a is 2, and the blocks are [0,2), [2,4) and [4,7): the last
      // instance takes the remainder.
      const std::size_t a = m / n;
      from = k * a;
      to = k + 1 == n ? m : (k + 1) * a;
    } else if (k < m) {
      from = k;
      to = k + 1;
    }
    for (std::size_t i = from; i < to; ++i) {
      cfg.Tables.push_back(tables[i]);
      setRoute(projectId, tables[i].ID, running[k].ID);
    }
    out.emplace_back(running[k].ID, std::move(cfg));
  }
  return out;
}

Assignment Driver::all(const std::string& projectId, const std::vector<entity::DriverInstanceSchema>& running,
                       const entitys::Object& device, const std::vector<TableSchema>& tables) {
  Assignment out;
  for (const auto& row : running) {
    DriverInstanceConfig cfg = configOf(row, device);
    cfg.Tables = tables;
    // Each instance overwrites the route of the one before, so Route ends up naming the last
    // running instance while Servers lists them all.
    for (const auto& t : tables) setRoute(projectId, t.ID, row.ID);
    out.emplace_back(row.ID, std::move(cfg));
  }
  return out;
}

Error Driver::reloadData(const Context& ctx, const std::string& projectId, const Assignment& assignment) {
  return WaitError([&](ErrDone d) { reloadData(ctx, projectId, assignment, std::move(d)); });
}

// Sends to every instance first, then waits for all of them together; done runs once, with the
// first failure or nothing. An empty assignment succeeds at once.
void Driver::reloadData(const Context& ctx, const std::string& projectId, const Assignment& assignment, ErrDone done) {
  if (assignment.empty()) return done(nullptr);
  // The pushes under way: the answers arrive on the streams' threads, in any order; the last one reports.
  struct Push {
    Context ctx;
    CancelFunc cancel;
    ErrDone done;
    std::mutex mu;
    Error first;                                         // guarded by mu
    std::size_t left = 1;                                // guarded by mu: the sends count as one
    std::vector<std::unique_ptr<PendingStart>> pending;  // their slots go once all have answered
    // Keeps the first cause. Cancelling makes the other waits end with errors of their own, which
    // must not replace it.
    void fail(const std::string& id, const Error& cause) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (first) return;
        errors::TemplateData data{{"id", id}};
        first = errors::NewResponseText(400, codes::kInstanceReloadFailed, data,
                                        errors::Sprintf("执行实例 %s 重载错误,%s", id, cause.Text()));
      }
      // Called outside the lock because ending the context may run the other waits' callbacks on
      // this thread, and those lock mu again.
      cancel();
    }
    void ended() {
      Error out;
      {
        std::lock_guard<std::mutex> l(mu);
        if (--left != 0) return;
        out = first;
      }
      cancel();
      ErrDone d = std::move(done);
      // The slots are given up before done runs, since done may pass the turn to a reload that
      // pushes to the same instances.
      pending.clear();
      d(std::move(out));
    }
  };
  auto push = std::make_shared<Push>();
  std::tie(push->ctx, push->cancel) = Context::WithCancel(ctx);
  push->done = std::move(done);
  // Every push goes out before any answer is awaited, so the instances work on them side by side and none
  // needs a task of its own. A push that cannot go out keeps none of the others from going: the first failure
  // only ends the waits.
  push->pending.reserve(assignment.size());
  std::vector<std::string> ids;
  for (const auto& [id, cfg] : assignment) {
    Result<std::string> text = json::Marshal(cfg);
    if (text.err) {
      push->fail(id, codes::WrapEmptyData(text.err, codes::kStartConfigEncode));
      continue;
    }
    Result<std::unique_ptr<PendingStart>> p = Requests.SendStart(projectId, id, std::move(text.value()));
    if (p.err) {
      push->fail(id, p.err);
      continue;
    }
    push->pending.push_back(std::move(p.value()));
    ids.push_back(id);
  }
  {
    std::lock_guard<std::mutex> l(push->mu);
    // For two pushes left becomes 3: two answers and the closing ended() below bring it to 0. The
    // count must be complete before the first Await, or an early answer could finish the whole
    // push.
    push->left += push->pending.size();
  }
  // The vector is not touched again until the last answer: each wait holds its own element.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    push->pending[i]->Await(push->ctx, [push, id = ids[i]](Error err) {
      // The failure is recorded before the count drops, so whichever call reaches zero sees it.
      if (err) push->fail(id, err);
      push->ended();
    });
  }
  // Gives back the count held for the sends. Until then pending cannot be cleared under the loop,
  // even if every answer comes at once; when nothing could be sent, this call reports the failure.
  push->ended();
}

}  // namespace dms::bll
