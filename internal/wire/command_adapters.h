// The command road's ports over the platform API client, the command-record and command-log business objects, the
// command-status flow trigger, the script runner and the driver object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "apiclient/decode_memo.h"
#include "internal/bll/driver/command_ports.h"
#include "internal/bll/driver/driver.h"
#include "internal/bll/driver/requests.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "jsrun/jsrun.h"
#include "service/flow/trigger.h"

namespace dms::internal::wire {

// Thin classes through which the command road reaches its collaborators behind abstract bll
// interfaces. Each holds plain references to objects it does not own, so those must outlive it.
// The work done here is the memoized schema decoding in GetTableSchema and the mapping of a
// script's result to JSON in JsParamScripts::Run; the other methods forward their arguments and
// hand back the callee's outcome. The wiring builds the adapters first and passes them to
// bll::CommandRoad by reference.
class ClientCommandPlatform : public bll::CommandPlatform {
 public:
  explicit ClientCommandPlatform(apiclient::Client& c) : c_(c) {}
  // Every command reads its table afresh; an answer whose text is the last one's takes its decoding.
  Error GetTableSchema(const Context& ctx, const std::string& projectId, const std::string& tableId,
                       std::shared_ptr<const bll::TableStruct>& out) override {
    // The decoding lands in a local first, so out keeps its old value on both error returns below.
    std::shared_ptr<const bll::TableStruct> got;
    // Both ids go into the key, because a table is looked up within its project.
    auto decode = apiclient::Memoized(tables_, apiclient::MemoKey(projectId, tableId), got);
    if (Error err = apiclient::GetTableSchema(c_, ctx, projectId, tableId, decode).err) return err;
    // A call can succeed and still leave no schema. That becomes an error here, so a caller that
    // gets nullptr back may dereference out.
    if (!got) return errors::Plain("json: Unmarshal(nil)");
    out = std::move(got);
    return nullptr;
  }
  Error QueryTableDataByTableId(const Context& ctx, const std::string& projectId, const std::string& tableId,
                                const sqlstore::QueryOption& query, std::vector<bll::TableDataSchema>& out) override {
    return apiclient::QueryTableDataByTableId(c_, ctx, projectId, tableId, query, out);
  }
  Error CreateLog(const Context& ctx, const std::string& projectId, const entitys::LogSchema& entry) override {
    return apiclient::CreateLog(c_, ctx, projectId, entry);
  }

 private:
  apiclient::Client& c_;
  // Schemas are handed out as shared pointers to const: one command cannot alter a table that
  // another still reads.
  apiclient::DecodeMemo<bll::TableStruct> tables_;
};

class BllCommandRecords : public bll::CommandRecords {
 public:
  BllCommandRecords(bll::DriverInstruct& instructs, bll::DriverInstructLog& logs)
      : instructs_(instructs), logs_(logs) {}
  Error CreateInstructWithRelation(const Context& ctx, const std::string& projectId, entity::DriverInstructSchema& rec,
                                   entity::DriverInstructRelation& rel, bool& relationFailed) override {
    // The port takes the flag by reference and the business object by pointer, so the callee gets
    // a non-null one on this path.
    return instructs_.CreateWithRelation(ctx, projectId, rec, rel, &relationFailed);
  }
  Error CreateLog(const Context& ctx, const std::string& projectId, entity::DriverInstructLogSchema& rec) override {
    return logs_.Create(ctx, projectId, rec);
  }

 private:
  bll::DriverInstruct& instructs_;
  bll::DriverInstructLog& logs_;
};

// The wiring gives this adapter the same flow::Triggers that serves the driver events.
class FlowCommandTrigger : public bll::CommandFlows {
 public:
  explicit FlowCommandTrigger(const flow::Triggers& triggers) : triggers_(triggers) {}
  Error TriggerExecCmdFlow(const Context& ctx, const std::string& projectId, const flow::TriggerType& triggerType,
                           const std::string& userId, const json::Value& data) override {
    return triggers_.TriggerExecCmdFlow(ctx, projectId, triggerType, userId, data);
  }

 private:
  const flow::Triggers& triggers_;
};

// The runner must be started before this is built: the wiring calls StartScripts first, since
// Executor::Scripts dereferences the runner's pointer.
class JsParamScripts : public bll::ParamScripts {
 public:
  explicit JsParamScripts(jsrun::Runner& scripts) : scripts_(scripts) {}
  Result<json::Value> Run(const Context& ctx, const std::string& projectId, const std::string& script,
                          const json::Value& arg) override {
    // The runner takes an argument list, so the script's one argument is copied into a list of
    // one.
    std::vector<json::Value> args{arg};
    Result<jsrun::ScriptValue> r = scripts_.Run(ctx, projectId, script, args);
    if (r.err) return r.err;
    // A script that returns nothing yields undefined, which JSON cannot express; it counts as a
    // success with a default-constructed value.
    if (r.value().undefined) return json::Value();
    return std::move(r.value().value);
  }

 private:
  jsrun::Runner& scripts_;
};

class DriverStreamLink : public bll::DriverLink {
 public:
  explicit DriverStreamLink(bll::Driver& d) : d_(d) {}
  std::optional<std::string> Route(const std::string& projectId, const std::string& tableId) const override {
    return d_.Route(projectId, tableId);
  }
  // The method returns nothing, so the outcome reaches the caller through done. The command text
  // and the callback are taken by value and moved on, which spares a copy here.
  void GrpcRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
               const std::string& tableId, const std::string& id, const std::string& serialNo, std::string command,
               bll::Done<json::Value> done) override {
    d_.Requests.GrpcRun(ctx, projectId, serviceId, tableId, id, serialNo, std::move(command), std::move(done));
  }
  void GrpcWriteTag(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                    const std::string& tableId, const std::string& id, const std::string& serialNo, std::string command,
                    bll::Done<json::Value> done) override {
    d_.Requests.GrpcWriteTag(ctx, projectId, serviceId, tableId, id, serialNo, std::move(command), std::move(done));
  }
  // One serial number, one command text and one callback serve the whole list of ids.
  void GrpcBatchRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                    const std::string& tableId, const std::vector<std::string>& ids, const std::string& serialNo,
                    std::string command, bll::Done<json::Value> done) override {
    d_.Requests.GrpcBatchRun(ctx, projectId, serviceId, tableId, ids, serialNo, std::move(command), std::move(done));
  }

 private:
  bll::Driver& d_;
};

}  // namespace dms::internal::wire
