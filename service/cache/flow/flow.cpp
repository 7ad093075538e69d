/*
 * Serves flow lists from the caller's cache and queries the flow service on a miss. GetByType does
 * the lookup and adds its own error prefix; getByType builds the query, bounds its time and stores
 * the list only on success, so the next call after a failure queries again. Concurrent misses are
 * not joined: each sends its own query.
 */
#include "service/cache/flow/flow.h"

#include <tuple>

#include "service/cache/update.h"
#include "service/sqlstore/query_option.h"
#include "service/sqlstore/store.h"

namespace dms::cache::flow {
namespace {

using Entry = std::shared_ptr<const FlowList>;

// The columns of the stored flow record, each asked for by name.
const json::Value& projection() {
  // Built on first use and shared by later queries; the language runs this initializer once even
  // when callers race.
  static const json::Value p = [] {
    entitys::Flow row;
    json::Value m = json::Value::object();
    for (const auto& col : sqlstore::GetColumns(sqlstore::Model::Of(row))) m[col] = 1;
    return m;
  }();
  return p;
}

}  // namespace

Result<Entry> getByType(const Context& ctx, TypeCache& local, interfaces::DataAquisitionClient& dataClient,
                        const std::string& project, const std::string& flowType, std::chrono::seconds queryTimeout) {
  auto list = std::make_shared<FlowList>();
  sqlstore::QueryOption q;
  q.Filter = json::Value::object({{"type", flowType}});
  q.Project = projection();
  auto query = json::ToValue(q);
  if (query.err) return errors::Plain(errors::Sprintf("查询接口错误,%s", query.err.Text()));

  // A hung flow service must not hold the caller for ever.
  Context qctx = ctx;
  CancelFunc cancel;
  if (!ctx.Deadline()) {
    // A queryTimeout of 5 s is used as given, while 0 or -1 selects 60 s. When the caller has a
    // deadline, cancel stays empty, hence the test after the query.
    std::tie(qctx, cancel) = Context::WithTimeout(ctx, queryTimeout.count() > 0 ? queryTimeout : kDefaultQueryTimeout);
  }
  auto n = dataClient.Query(qctx, "flow", project, query.value(), list.get());
  if (cancel) cancel();
  if (n.err) return Result<Entry>(list, errors::Plain(errors::Sprintf("查询接口错误,%s", n.err.Text())));
  Entry shared = std::move(list);
  // An empty list is cached like any other, so a newly added flow can stay unseen for up to 60 s.
  local.SetWithExpiry(project + ":" + flowType, shared, std::chrono::seconds(60));
  return shared;
}

Result<Entry> GetByType(const Context& ctx, TypeCache& local, interfaces::DataAquisitionClient& dataClient,
                        const std::string& project, const std::string& flowType, std::chrono::seconds queryTimeout) {
  if (auto hit = local.Get(project + ":" + flowType)) return *hit;
  auto r = getByType(ctx, local, dataClient, project, flowType, queryTimeout);
  // Prefixes stack: a query failure "x" reaches the caller as "按类型查询流程错误,查询接口错误,x".
  if (r.err)
    return Result<Entry>(r.unchecked_value(), errors::Plain(errors::Sprintf("按类型查询流程错误,%s", r.err.Text())));
  return r;
}

}  // namespace dms::cache::flow
