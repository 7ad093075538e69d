/*
 * Carries out reads and writes of projects, and queries of settings, through the stubs held by
 * c.SpmClient. Queries go through a local template, the delete is written out in full, and the
 * remaining functions rely on shared helpers in call. None of them adds metadata, which is why a
 * null pointer stands where the metadata would go.
 */
#include "apiclient/spm_methods.h"

#include "apiclient/call.h"
#include "apiclient/spm_holder.h"

namespace dms::apiclient {

namespace {

using PS = spm::ProjectServiceClient;
using SS = spm::SettingServiceClient;

auto projects(Client& c) {
  return [&c] { return call::Stub(c.SpmClient, &spm::Client::GetProjectServiceClient); };
}

// The project-management queries fetch the stub first, and word its failure with a blank after the comma.
template <class H, class S>
Error query(const Context& ctx, const std::shared_ptr<H>& holder, Result<conn::Stub<S>> (H::*get)(),
            call::Rpc<S, ::api::QueryRequest, ::api::Response> rpc, const Arg& q, const Target& result) {
  // The stub comes before the encoding, so when both would fail the caller sees the stub's error.
  auto s = call::Stub(holder, get, "获取客户端错误, ");
  if (s.err) return s.err;
  auto text = q.Encode();
  // The cause is appended to the fixed prefix: an encoding error reading "x" gives a message
  // ending in ", x".
  if (text.err) return call::Fail("序列化查询参数为空, " + text.err.Text());
  ::api::QueryRequest req;
  req.set_query(text.value());
  auto r = call::Call(ctx, nullptr, s.value(), rpc, req);
  if (r.err) return r.err;
  // Decode needs a target, so a query left with the default one reports an error although the
  // service has answered.
  return call::Decode(result, r.value().result());
}

}  // namespace

Error QueryProject(Client& c, const Context& ctx, Arg q, Target result) {
  return query(ctx, c.SpmClient, &spm::Client::GetProjectServiceClient, &PS::Query, q, result);
}
Result<std::string> GetProject(Client& c, const Context& ctx, const std::string& id, Target result) {
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return call::GetKind(ctx, projects(c), &PS::Get, req, id, nullptr, result);
}
Error DeleteProject(Client& c, const Context& ctx, const std::string& id, Target result) {
  // An empty id is refused before the stub is fetched, so nothing is sent.
  if (id.empty()) return call::Fail(call::kIdEmpty);
  auto s = projects(c)();
  if (s.err) return s.err;
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto r = call::Call(ctx, nullptr, s.value(), &PS::Delete, req);
  if (r.err) return r.err;
  // Unlike the other writes, a delete always decodes: without a target it fails after the service has answered.
  return call::Decode(result, r.value().result());
}
Error UpdateProject(Client& c, const Context& ctx, const std::string& id, Arg updateData, Target result) {
  // Differs from ReplaceProject only in the RPC it names; the checks and error texts are shared.
  return call::UpdateKind(ctx, projects(c), &PS::Update, nullptr, id, updateData, "序列化更新数据为空", result);
}
Error ReplaceProject(Client& c, const Context& ctx, const std::string& id, Arg updateData, Target result) {
  return call::UpdateKind(ctx, projects(c), &PS::Replace, nullptr, id, updateData, "序列化更新数据为空", result);
}
Error CreateProject(Client& c, const Context& ctx, Arg createData, Target result) {
  auto r = call::CreateKind(ctx, projects(c), &PS::Create, nullptr, createData, "序列化插入数据为空");
  // A failure up to here, be it of encoding, stub or call, leaves result untouched by this
  // function.
  if (r.err) return r.err;
  // This runs after the service has accepted the create, so an error from here does not mean that
  // the project was not created.
  return call::DecodeWrite(result, r.value().result());
}
Error QueryPmSetting(Client& c, const Context& ctx, Arg q, Target result) {
  return query(ctx, c.SpmClient, &spm::Client::GetSettingServiceClient, &SS::Query, q, result);
}

}  // namespace dms::apiclient
