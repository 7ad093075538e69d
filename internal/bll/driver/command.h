// The command road: commands with retries, data-point writes and batch commands, from the table's definitions to
// the driver's stream and back, with the command records, command logs, audit entries and flow triggers of every
// try. It talks to the platform, the stores, the flows, the scripts and the drivers through the narrow ports below.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/bll/driver/commands.h"
#include "internal/bll/driver/driver.h"
#include "internal/model/entity/command.h"
#include "internal/model/entity/entity.h"
#include "service/context/context.h"
#include "service/entitys/log.h"
#include "service/errors/errors.h"
#include "service/exec/exec.h"
#include "service/json/json.h"
#include "service/json/record.h"
#include "service/sqlstore/query_option.h"

namespace dms::bll {

// A table definition as a command reads it.
struct TableStruct {
  std::string ID;
  DeviceSchema Device;
  static constexpr auto Fields() {
    using T = TableStruct;
    return std::make_tuple(json::Field("ID", "id", &T::ID), json::Field("Device", "device", &T::Device));
  }
};

// The platform calls of the road.
class CommandPlatform {
 public:
  virtual ~CommandPlatform() = default;
  [[nodiscard]] virtual Error GetTableSchema(const Context& ctx, const std::string& projectId,
                                             const std::string& tableId, TableStruct& out) = 0;
  [[nodiscard]] virtual Error QueryTableDataByTableId(const Context& ctx, const std::string& projectId,
                                                      const std::string& tableId, const sqlstore::QueryOption& query,
                                                      std::vector<TableDataSchema>& out) = 0;
  // The audit entry; the reply's id is not used.
  [[nodiscard]] virtual Error CreateLog(const Context& ctx, const std::string& projectId,
                                        const entitys::LogSchema& entry) = 0;
};

// The rows of a try: command record, relation, command log. Each create leaves the new id in its argument.
class CommandRecords {
 public:
  virtual ~CommandRecords() = default;
  [[nodiscard]] virtual Error CreateInstruct(const Context& ctx, const std::string& projectId,
                                             entity::DriverInstructSchema& rec) = 0;
  [[nodiscard]] virtual Error CreateRelation(const Context& ctx, const std::string& projectId,
                                             entity::DriverInstructRelation& rel) = 0;
  [[nodiscard]] virtual Error CreateLog(const Context& ctx, const std::string& projectId,
                                        entity::DriverInstructLogSchema& rec) = 0;
};

// Starts the flows that a command's status change triggers.
class CommandFlows {
 public:
  virtual ~CommandFlows() = default;
  [[nodiscard]] virtual Error TriggerExecCmdFlow(const Context& ctx, const std::string& projectId,
                                                 const flow::TriggerType& triggerType, const std::string& userId,
                                                 const json::Value& data) = 0;
};

// Runs a parameter script's handler on one value; the plain result.
class ParamScripts {
 public:
  virtual ~ParamScripts() = default;
  [[nodiscard]] virtual Result<json::Value> Run(const Context& ctx, const std::string& projectId,
                                                const std::string& script, const json::Value& arg) = 0;
};

// The route map and the requests down an instance's streams.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  virtual std::optional<std::string> Route(const std::string& projectId, const std::string& tableId) const = 0;
  // The requests go to the instance `serviceId` of `projectId` only.
  [[nodiscard]] virtual Result<json::Value> GrpcRun(const Context& ctx, const std::string& projectId,
                                                    const std::string& serviceId, const std::string& tableId,
                                                    const std::string& id, const std::string& serialNo,
                                                    std::string command) = 0;
  [[nodiscard]] virtual Result<json::Value> GrpcWriteTag(const Context& ctx, const std::string& projectId,
                                                         const std::string& serviceId, const std::string& tableId,
                                                         const std::string& id, const std::string& serialNo,
                                                         std::string command) = 0;
  [[nodiscard]] virtual Result<json::Value> GrpcBatchRun(const Context& ctx, const std::string& projectId,
                                                         const std::string& serviceId, const std::string& tableId,
                                                         const std::vector<std::string>& ids,
                                                         const std::string& serialNo, std::string command) = 0;
};

// The switches of the road, read at each use.
struct CommandFlags {
  bool CloseDriverInstruct = false;
  bool CloseLogWithService = false;
};

struct CommandOptions {
  std::function<CommandFlags()> Flags;  // empty: every switch off
  // Threads that run the batch workers; an "async" batch runs at most this many records at once.
  std::size_t BatchThreads = 32;
  // How long a batch log stays readable after its request returned.
  std::chrono::milliseconds BatchLogLife = std::chrono::hours(1);
  // Bound of the audit entry and the final trigger, which outlive the caller's context.
  std::chrono::milliseconds EndActionTimeout = std::chrono::seconds(10);
  // Bound of one batch try's wait for its driver; zero waits for the reply.
  std::chrono::milliseconds BatchTryTimeout = std::chrono::milliseconds(0);
};

// 400 naming "retry": a negative retry count.
Error NegativeRetryError();

class CommandRoad final : public Commands {
 public:
  CommandRoad(CommandPlatform* platform, CommandRecords* records, CommandFlows* flows, ParamScripts* scripts,
              DriverLink* link, CommandOptions opts = {});
  // Ends the batch workers' waits and joins them.
  ~CommandRoad() override;
  CommandRoad(const CommandRoad&) = delete;
  CommandRoad& operator=(const CommandRoad&) = delete;

  Result<json::Value> Run(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                          const std::string& projectId, const std::string& userId, const entity::Command& cmd) override;
  Result<json::Value> WriteTag(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                               const std::string& projectId, const std::string& userId,
                               const entity::WriteTag& tag) override;
  Result<std::string> BatchRun(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                               const std::string& userId, const std::string& projectId,
                               const entity::BatchRunConfig& cfg) override;
  Result<json::Value> GetBatchRunLog(const Context& ctx, const std::string& projectId,
                                     const std::string& batchId) override;

  // One try of a command.
  [[nodiscard]] Result<json::Value> run(const Context& ctx, const flow::TriggerType& triggerType,
                                        const std::string& clientIp, const std::string& userId,
                                        const std::string& projectId, const entity::Command& cmd);
  // The command's definition (the table's before the record's) with its params replaced.
  [[nodiscard]] Result<json::Value> command(const TableStruct& table, const TableDataSchema& record,
                                            const entity::Command& cmd) const;
  // The data point's definition with its params replaced.
  [[nodiscard]] Result<json::Value> tag(const TableStruct& table, const TableDataSchema& record,
                                        const entity::WriteTag& w) const;
  [[nodiscard]] Result<json::Value> writeTag(const Context& ctx, const flow::TriggerType& triggerType,
                                             const std::string& clientIp, const std::string& projectId,
                                             const std::string& userId, const entity::WriteTag& w);
  // One try of an "all" batch.
  [[nodiscard]] Result<json::Value> batchRun(const Context& ctx, const flow::TriggerType& triggerType,
                                             const std::string& clientIp, const std::string& userId,
                                             const std::string& projectId, const std::string& tableId,
                                             const std::vector<std::string>& ids, const entity::Command& cmd);

 private:
  struct BatchLog;
  struct Batches;

  CommandFlags flags() const { return opts_.Flags ? opts_.Flags() : CommandFlags{}; }
  // Logs its own failures; never fails the try.
  void trigger(const Context& ctx, const flow::TriggerType& triggerType, const std::string& projectId,
               const std::string& userId, const std::string& tableId, const std::string& recordId,
               const std::string& status, const Result<json::Value>& command);
  [[nodiscard]] Error writeLog(const Context& ctx, const flow::TriggerType& triggerType, const std::string& projectId,
                               const entitys::LogSchema& entry);
  // Runs the definition's parameter script on its params.
  [[nodiscard]] Error runScript(const Context& ctx, const std::string& projectId, json::Value& def);
  // Stores the try's command record and relation; the log row to store at its end.
  [[nodiscard]] Error storeRecord(const Context& ctx, const std::string& projectId, entity::DriverInstructSchema& rec,
                                  const std::string& serialNo);
  void storeLogRow(const std::string& projectId, entity::DriverInstructLogSchema& row, const Error& err);

  // Batch workers.
  void startLanes(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                  const std::string& userId, const std::string& projectId, const std::string& tableId,
                  const std::vector<std::string>& ids, const entity::Command& cmd, const std::shared_ptr<BatchLog>& log,
                  std::size_t lanes);
  void runRecord(const Context& ctx, const flow::TriggerType& triggerType, const std::string& clientIp,
                 const std::string& userId, const std::string& projectId, const std::string& tableId,
                 const std::string& id, const entity::Command& cmd, BatchLog& log);
  void armCleanup(const std::string& batchId);

  CommandPlatform* const platform_;
  CommandRecords* const records_;
  CommandFlows* const flows_;
  ParamScripts* const scripts_;
  DriverLink* const link_;
  const CommandOptions opts_;

  std::shared_ptr<Batches> batches_;  // the clean-up timers hold it weakly
  // The life of the batch workers: cancelled by the destructor.
  Context root_;
  CancelFunc cancelRoot_;
  boost::asio::io_context pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<exec::Thread> threads_;
};

}  // namespace dms::bll
