/*
 * Maps operations on reports and report copies to calls on the two stubs held by c.ReportClient.
 * Each function pairs a stub getter with the pointer to an RPC method and leaves the work to a
 * shared helper in call, whose count, raw text or error it returns unchanged. Only the read by id
 * builds its request and metadata here.
 */
#include "apiclient/report_methods.h"

#include "apiclient/call.h"
#include "apiclient/report_holder.h"

namespace dms::apiclient {

namespace {

using RS = report::ReportServiceClient;
using CS = report::ReportCopyServiceClient;

// Returns a callable, so the stub is looked up only when a helper invokes it. It captures c by
// reference and must not outlive it.
auto reports(Client& c) {
  return [&c] { return call::Stub(c.ReportClient, &report::Client::GetReportServiceClient); };
}
auto copies(Client& c) {
  return [&c] { return call::Stub(c.ReportClient, &report::Client::GetReportCopyServiceClient); };
}

}  // namespace

Result<int64_t> QueryReport(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return call::QueryKind(ctx, reports(c), &RS::Query, projectId, query, result);
}
Result<std::string> GetReport(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                              Target result) {
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  // GetKind receives the address of this local, which lives until that call has returned.
  const call::Md md = call::ProjectMd(projectId);
  return call::GetKind(ctx, reports(c), &RS::Get, req, id, &md, result);
}
Error BatchCreateReport(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, reports(c), &RS::BatchCreate, projectId, createData, result);
}
Result<int64_t> QueryReportCopy(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return call::QueryKind(ctx, copies(c), &CS::Query, projectId, query, result);
}
Error CreateReport(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, reports(c), &RS::Create, projectId, createData, result);
}
Error BatchCreateReportCopy(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                            Target result) {
  return call::CreateInProject(ctx, copies(c), &CS::BatchCreate, projectId, createData, result);
}

}  // namespace dms::apiclient
