/*
 * Sends queries, reads and creates for warnings and rules through the two stubs of
 * c.WarningClient. Most functions pass a stub getter and an RPC pointer to a shared helper in
 * call. The warning query is spelled out here because it also carries an archive and the caller's
 * token.
 */
#include "apiclient/warning_methods.h"

#include "apiclient/call.h"
#include "apiclient/warning_holder.h"

namespace dms::apiclient {

namespace {

using WS = warning::WarnServiceClient;
using RS = warning::RuleServiceClient;

// The lambda refers to c rather than copying it, and fetches the stub at the time it is invoked.
auto warns(Client& c) {
  return [&c] { return call::Stub(c.WarningClient, &warning::Client::GetWarnServiceClient); };
}
auto rules(Client& c) {
  return [&c] { return call::Stub(c.WarningClient, &warning::Client::GetRuleServiceClient); };
}

}  // namespace

Result<int64_t> QueryWarn(Client& c, const Context& ctx, const std::string& projectId, const std::string& token,
                          const std::string& archive, Arg query, Target result) {
  // Encoding comes first, so a query that cannot be encoded fails before a stub is requested.
  auto q = query.Encode();
  if (q.err) return Result<int64_t>(call::Fail("序列化查询参数为空, " + q.err.Text()));
  auto s = warns(c)();
  if (s.err) return Result<int64_t>(s.err);
  warning::pb::QueryWarningRequest req;
  req.set_query(q.value());
  req.set_archive(archive);
  call::Md md = call::ProjectMd(projectId);
  // Added to the project metadata without testing the token, so the entry exists for an empty one
  // too.
  md["Authorization"] = token;
  auto r = call::Call(ctx, &md, s.value(), &WS::Query, req);
  if (r.err) return Result<int64_t>(r.err);
  // A reply that cannot be decoded makes the whole query fail, and its count is dropped.
  if (Error err = call::Decode(result, r.value().result())) return Result<int64_t>(err);
  // The count is the service's own figure, not the number of decoded rows: a reply with count 120
  // and 20 rows returns 120.
  return Result<int64_t>(r.value().count());
}
Result<std::string> GetWarn(Client& c, const Context& ctx, const std::string& projectId, const std::string& archive,
                            const std::string& id, Target result) {
  warning::pb::GetOrDeleteWarningRequest req;
  req.set_id(id);
  // The archive travels in the request beside the id, whereas the project goes into the metadata.
  req.set_archive(archive);
  const call::Md md = call::ProjectMd(projectId);
  return call::GetKind(ctx, warns(c), &WS::Get, req, id, &md, result);
}
Error BatchCreateWarn(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, warns(c), &WS::BatchCreate, projectId, createData, result);
}
Result<int64_t> QueryRule(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return call::QueryKind(ctx, rules(c), &RS::Query, projectId, query, result);
}
Error CreateWarn(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, warns(c), &WS::Create, projectId, createData, result);
}
Error BatchCreateRule(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, rules(c), &RS::BatchCreate, projectId, createData, result);
}

}  // namespace dms::apiclient
