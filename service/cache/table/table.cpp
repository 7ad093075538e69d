/*
 * Fills in a ReadPlan for table definitions and leaves the lookup itself to Read. The untyped Get
 * here and the typed forms in the header share detail::get, and therefore the same keys and
 * entries.
 */
#include "service/cache/table/table.h"

namespace dms::cache::table {
namespace detail {

Result<ReadOutcome> get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                        interfaces::DataAquisitionClient& dataClient, const std::string& project, const std::string& id,
                        const Check& check) {
  ReadPlan plan;
  plan.local = &local;
  // Project p1 and id 7 give the local key "p1:7" and field "7" of hash "p1:table". The local key
  // names no record kind, so this cache must not also hold another kind keyed the same way.
  plan.localKey = project + ":" + id;
  plan.hashKey = project + ":table";
  plan.field = id;
  plan.nullIsMiss = true;
  plan.fetch = [&](const Context& c) { return dataClient.Get(c, "table", project, id, nullptr); };
  plan.writeBack = [&](const Context& c, const std::string& text) {
    return Update(c, cli, project, "table", id, text);
  };
  plan.decodeErrFmt = "解序列化工作表详情错误,%s";
  return Read(ctx, cli, plan, check);
}

}  // namespace detail

Result<std::shared_ptr<const json::Value>> Get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                                               interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                               const std::string& id) {
  auto out = detail::get(ctx, local, cli, dataClient, project, id, nullptr);
  if (out.err) return out.err;
  return out.value().entry.Data;
}

}  // namespace dms::cache::table
