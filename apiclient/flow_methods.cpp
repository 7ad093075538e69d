/*
 * Maps operations on flow tasks, flows and trigger records onto the shared call helpers. Each
 * method pairs a stub getter (tasks, flows or records) with an rpc of the same stub type and
 * forwards the caller's data and target. Creates, single or batch, go through one helper, queries
 * through another, and reads by id through the local get. The three getters draw on the same
 * holder, c.FlowClient.
 */
#include "apiclient/flow_methods.h"

#include "apiclient/call.h"
#include "apiclient/flow_holder.h"

namespace dms::apiclient {

namespace {

using TS = flow::FlowTaskServiceClient;
using FS = flow::FlowServiceClient;
using RS = flow::FlowTriggerRecordServiceClient;

// Hands the helper a callable, not a stub, so the helper decides when the stub is taken and a dial
// may happen. The reference to c limits its use to the current call.
auto tasks(Client& c) {
  return [&c] { return call::Stub(c.FlowClient, &flow::Client::GetFlowTaskServiceClient); };
}
auto flows(Client& c) {
  return [&c] { return call::Stub(c.FlowClient, &flow::Client::GetFlowServiceClient); };
}
auto records(Client& c) {
  return [&c] { return call::Stub(c.FlowClient, &flow::Client::GetFlowTriggerRecordServiceClient); };
}

// S is deduced from the rpc pointer, so one body serves the Get of both flow tasks and flows,
// which share their request and reply types.
template <class GetStub, class S>
Result<std::string> get(const Context& ctx, GetStub getStub,
                        call::Rpc<S, ::api::GetOrDeleteRequest, ::api::Response> rpc, const std::string& projectId,
                        const std::string& id, const Target& result) {
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  // Passed on by address, so it is valid only until this function returns.
  const call::Md md = call::ProjectMd(projectId);
  return call::GetKind(ctx, getStub, rpc, req, id, &md, result);
}

}  // namespace

Error CreateFlowTask(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, tasks(c), &TS::Create, projectId, createData, result);
}
Result<std::string> GetFlowTask(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                Target result) {
  return get(ctx, tasks(c), &TS::Get, projectId, id, result);
}
Result<int64_t> QueryFlowTask(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return call::QueryKind(ctx, tasks(c), &TS::Query, projectId, query, result);
}
// Differs from CreateFlowTask only in the rpc: the batch is forwarded whole, without being split
// or counted here.
Error BatchCreateFlowTask(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, tasks(c), &TS::BatchCreate, projectId, createData, result);
}
Result<int64_t> QueryFlow(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return call::QueryKind(ctx, flows(c), &FS::Query, projectId, query, result);
}
Result<std::string> GetFlow(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return get(ctx, flows(c), &FS::Get, projectId, id, result);
}
Error UpdateFlow(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Arg updateData,
                 Target result) {
  // The update helper takes ready metadata where the create and query helpers take the project id,
  // so it is built here.
  const call::Md md = call::ProjectMd(projectId);
  return call::UpdateKind(ctx, flows(c), &FS::Update, &md, id, updateData, "序列化更新数据为空", result);
}
Error BatchCreateFlow(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return call::CreateInProject(ctx, flows(c), &FS::BatchCreate, projectId, createData, result);
}
// Uses the third stub but the same create helper, so a change to that helper also affects flow
// tasks and flows.
Error CreateFlowTriggerRecord(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                              Target result) {
  return call::CreateInProject(ctx, records(c), &RS::Create, projectId, createData, result);
}

}  // namespace dms::apiclient
