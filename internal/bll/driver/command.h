// The command road: commands with retries, data-point writes and batch commands, from the table's definitions to
// the driver's stream and back, with the command records, command logs, audit entries and flow triggers of every
// try. It talks to the platform, the stores, the flows, the scripts and the drivers through the narrow ports of
// command_ports.h.
//
// A try holds a thread only for its short blocking steps (platform calls, rows): the steps up to the request run on
// the road's task runner under a share of the project's (on the caller's thread when there are no shares; later
// tries and batches always on the runner), the wait for the driver holds none, and the end actions run on the
// runner once the reply, the end of the wait or the end of the stream came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/bll/driver/command_ports.h"
#include "internal/bll/driver/commands.h"
#include "internal/bll/driver/done.h"
#include "internal/bll/fair_shares.h"
#include "internal/bll/task_runner.h"
#include "internal/bll/timer.h"
#include "internal/model/entity/command.h"
#include "internal/model/entity/entity.h"
#include "service/context/context.h"
#include "service/entitys/log.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::bll {

// The switches of the road, read at each use.
struct CommandFlags {
  bool CloseDriverInstruct = false;
  bool CloseLogWithService = false;
};

struct CommandOptions {
  std::function<CommandFlags()> Flags;  // empty: every switch off
  // Records of one "async" batch whose tries are under way at once.
  std::size_t BatchInFlight = 32;
  // How long a batch log stays readable after its request returned, on `Timers`; without a timer it stays until
  // the road goes.
  std::chrono::milliseconds BatchLogLife = std::chrono::hours(1);
  Timer* Timers = nullptr;
  // Bound of the rows, the audit entry and the final trigger, which outlive the caller's context.
  std::chrono::milliseconds EndActionTimeout = std::chrono::seconds(10);
  // Bound of one batch try's wait for its driver; zero waits for the reply.
  std::chrono::milliseconds BatchTryTimeout = std::chrono::milliseconds(0);
  // What a batch's "query" text may decode into: a request text, bounded as the request's body is.
  std::size_t QueryElements = 100000;
  int QueryDepth = 64;
  // The road's places in a fair order by project: the steps before a request goes to a driver and the end actions
  // run in a place, one project alone taking them all and busy projects equal parts; a project's single commands
  // and its batches take turns. A command (write, batch) waits at the door within its caller's context and is
  // refused with the busy answer (codes::ProjectBusy) only when its project's queue is full, before any row, entry
  // or trigger; a wait there that ends answers codes::DoorTimeout with the audit entry of a failed command. None:
  // no bound.
  FairShares* Shares = nullptr;
};

class CommandRoad final : public Commands {
 public:
  // The ports are borrowed and outlive the road. The short blocking steps once a driver has answered (the
  // command-log row, the audit entry, the triggers, the next try) and the batches' records run on `steps`, whose room
  // is never expected to run out; no step waits for a driver.
  CommandRoad(CommandPlatform& platform, CommandRecords& records, CommandFlows& flows, ParamScripts& scripts,
              DriverLink& link, TaskRunner& steps, CommandOptions opts = {});
  // Stops the batches, then waits until every try under way and every step handed to the runner has ended.
  ~CommandRoad() override;
  CommandRoad(const CommandRoad&) = delete;
  CommandRoad& operator=(const CommandRoad&) = delete;

  void Run(const Context& ctx, const Caller& caller, const entity::Command& cmd, Done<json::Value> done) override;
  void WriteTag(const Context& ctx, const Caller& caller, const entity::WriteTag& tag, Done<json::Value> done) override;
  void BatchRun(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg,
                Done<std::string> done) override;
  Result<json::Value> GetBatchRunLog(const Context& ctx, const std::string& projectId,
                                     const std::string& batchId) override;
  // The service stops: the batches' waits end, and no further try of any command or batch starts. A try under way
  // runs to its end, and its caller gets its outcome.
  void Stop() override;

 private:
  class Live;
  struct Try;
  struct BatchLog;
  struct Batches;
  struct Records;

  CommandFlags flags() const { return opts_.Flags ? opts_.Flags() : CommandFlags{}; }
  bool stopped() const { return root_.Done(); }

  // One try of a command, a data-point write or an "all" batch: its steps up to the request on this thread, the
  // wait without one, then its end actions on the runner; `done` gets its outcome.
  void run(std::shared_ptr<Try> t);
  // The steps before the request; the definition's JSON text, or the try's error.
  Result<std::string> prepare(Try& t);
  void send(const std::shared_ptr<Try>& t, std::string text);
  // The end actions, on every way out: the command-log row, the audit entry, the final trigger.
  void finish(const std::shared_ptr<Try>& t, Result<json::Value> out);
  // Up to n+1 tries of `make()`, stopping at the first success, once `ctx` has ended or once the road is stopped;
  // `each` sees every try's outcome, `done` the last one.
  void retry(const Context& ctx, const std::string& projectId, int64_t n, std::function<std::shared_ptr<Try>()> make,
             std::function<void(const Result<json::Value>&)> each, Done<json::Value> done);

  // Logs its own failures; never fails the try.
  void trigger(const Context& ctx, const Caller& caller, const std::string& tableId, const std::string& recordId,
               const std::string& status, const Result<json::Value>& command);
  [[nodiscard]] Error writeLog(const Context& ctx, const Caller& caller, const entitys::LogSchema& entry);
  // Runs the definition's parameter script on its params.
  [[nodiscard]] Error runScript(const Context& ctx, const std::string& projectId, json::Value& def);
  // Stores the try's command record and relation under a context of their own.
  [[nodiscard]] Error storeRecord(const Context& ctx, const std::string& projectId, entity::DriverInstructSchema& rec,
                                  const std::string& serialNo);

  // Runs `fn` on the runner (on this thread when the runner cannot take it).
  void post(std::function<void()> fn);
  // Runs `fn` on the runner under a share of the project's: work that follows admitted work, never refused.
  void postFor(const std::string& projectId, std::function<void()> fn);
  // A batch record's try on the runner, in its turn within the project's batch flow; never refused.
  void postNext(const std::string& projectId, std::function<void()> fn);
  // The door of the road: `fn` on the runner under a share of the project's, in its turn within `flow`; `refused`
  // with the busy answer at once when the project's queue is full, or with the stop's error (nothing read or
  // written either way); `ended` (on the runner) with codes::DoorTimeout when `ctx` ends while it waits. Without
  // shares, `fn` here.
  void admit(const Context& ctx, const std::string& projectId, const char* flow, std::function<void()> fn,
             std::function<void(Error)> refused, std::function<void(Error)> ended);
  // The audit entry of a command that failed before any try: `entry` with `err` as its message.
  void writeFailed(const Context& ctx, const Caller& caller, entitys::LogSchema entry, const Error& err);
  // The batch's own audit entry, of a batch request that failed.
  void batchFailed(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg, const Error& err);
  void startBatch(const Context& ctx, const Caller& caller, const entity::BatchRunConfig& cfg, Done<std::string> done);

  // Record k of a "sync" or "async" batch, and then the next one of its lane.
  void runRecord(const std::shared_ptr<Records>& r, std::size_t k);
  void armCleanup(const std::string& batchId);

  CommandPlatform& platform_;
  CommandRecords& records_;
  CommandFlows& flows_;
  ParamScripts& scripts_;
  DriverLink& link_;
  const CommandOptions opts_;

  std::shared_ptr<Batches> batches_;  // the clean-up timers hold it weakly
  // The life of the batches, and of every command's retries: cancelled by Stop.
  Context root_;
  CancelFunc cancelRoot_;
  TaskRunner& steps_;
  // Tries under way and steps handed to the runner (each holds a Live); the destructor waits until none is left.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::size_t live_ = 0;  // guarded by live_mu_
};

}  // namespace dms::bll
