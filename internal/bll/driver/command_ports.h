// The narrow ports the command road talks through: the platform, the rows of a try, the flows, the parameter
// scripts and the drivers' streams. Their adapters need only this header, not the road itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/bll/driver/done.h"
#include "internal/bll/driver/driver_ports.h"
#include "internal/model/entity/entity.h"
#include "service/context/context.h"
#include "service/entitys/log.h"
#include "service/errors/errors.h"
#include "service/flow/start_flow.h"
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
  // The definition is shared read-only, as each read's answer may be.
  [[nodiscard]] virtual Error GetTableSchema(const Context& ctx, const std::string& projectId,
                                             const std::string& tableId, std::shared_ptr<const TableStruct>& out) = 0;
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
  // The record and its relation together: both are stored or, with an error, neither. `relationFailed` tells
  // whether the relation's write failed rather than the record's.
  [[nodiscard]] virtual Error CreateInstructWithRelation(const Context& ctx, const std::string& projectId,
                                                         entity::DriverInstructSchema& rec,
                                                         entity::DriverInstructRelation& rel, bool& relationFailed) = 0;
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

// The route map and the requests down an instance's streams. Each request calls `done` exactly once, from any
// thread (at once when it fails before it is sent); the callback must not block.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  virtual std::optional<std::string> Route(const std::string& projectId, const std::string& tableId) const = 0;
  // The requests go to the instance `serviceId` of `projectId` only.
  virtual void GrpcRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                       const std::string& tableId, const std::string& id, const std::string& serialNo,
                       std::string command, Done<json::Value> done) = 0;
  virtual void GrpcWriteTag(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                            const std::string& tableId, const std::string& id, const std::string& serialNo,
                            std::string command, Done<json::Value> done) = 0;
  virtual void GrpcBatchRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                            const std::string& tableId, const std::vector<std::string>& ids,
                            const std::string& serialNo, std::string command, Done<json::Value> done) = 0;
};

}  // namespace dms::bll
