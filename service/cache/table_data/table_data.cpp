/*
 * Reads single table records by describing their keys, fetch and write-back in a ReadPlan that
 * Read carries out. The record id is turned into text first, and that text addresses the process
 * cache, the Redis hash and the platform call alike. set serves as the plan's write-back.
 */
#include "service/cache/table_data/table_data.h"

#include "service/util/formatx/formatx.h"

namespace dms::cache::table_data {
Error set(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
          const json::Value& idRaw, const std::string& dataBytes) {
  auto r = cli.HMSet(ctx, project + ":" + tableName,
                     redisdb::FieldValues::InTurn({formatx::InterfaceTypeToString(idRaw), dataBytes}));
  // Two failures are told apart: the command itself failed, or it went through but the reply was
  // not a confirmation.
  if (r.err) return errors::Plain(errors::Sprintf("更新缓存数据错误, %v", r.err.Text()));
  if (!r.value()) return errors::Plain("保存数据未成功");
  return nullptr;
}

namespace detail {

Result<ReadOutcome> get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                        interfaces::DataAquisitionClient& dataClient, const std::string& project,
                        const std::string& tableName, const json::Value& idRaw, const Check& check) {
  std::string id = formatx::InterfaceTypeToString(idRaw);
  ReadPlan plan;
  plan.local = &local;
  // Project p1, table t1 and id 12 give the local key "p1:t1:12" and field "12" of hash "p1:t1".
  // The table name keeps equal ids of different tables apart.
  plan.localKey = project + ":" + tableName + ":" + id;
  plan.hashKey = project + ":" + tableName;
  plan.field = id;
  plan.fetch = [&](const Context& c) { return dataClient.GetData(c, project, tableName, id, nullptr); };
  // The lambdas borrow this call's parameters and id, so the plan must not be kept beyond the
  // call.
  plan.writeBack = [&](const Context& c, const std::string& text) { return set(c, cli, project, tableName, id, text); };
  plan.decodeErrFmt = "解序列化工作表记录错误,%s";
  return Read(ctx, cli, plan, check);
}

}  // namespace detail

Result<std::shared_ptr<const json::Value>> Get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                                               interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                               const std::string& tableName, const json::Value& idRaw) {
  // No check is passed because the caller takes the JSON value itself and no typed decoding has to
  // succeed.
  auto out = detail::get(ctx, local, cli, dataClient, project, tableName, idRaw, nullptr);
  if (out.err) return out.err;
  return out.value().entry.Data;
}

}  // namespace dms::cache::table_data
