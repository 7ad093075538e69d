/*
 * Turns typed calls made for one project into RPCs of the data service. Queries and bulk creates
 * differ only in the stub they use and the method they name, so they pass a stub getter and a
 * method pointer to shared helpers in `call`. The proxy call has messages of its own and builds,
 * sends and checks them here. In each case the project id travels as call metadata or goes to the
 * helper that needs it, and failures come back as the error of the Result.
 */
#include "apiclient/dataservice_methods.h"

#include "apiclient/call.h"
#include "apiclient/dataservice_holder.h"

namespace dms::apiclient {

namespace {

using GS = dataservice::DataGroupServiceClient;
using IS = dataservice::DataInterfaceServiceClient;

// Returns a getter, not a stub: nothing is fetched until the helper runs it. It holds the client
// by reference, so it must not outlive `c`.
auto groups(Client& c) {
  return [&c] { return call::Stub(c.DataServiceClient, &dataservice::Client::GetDataGroupServiceClient); };
}
auto interfaces(Client& c) {
  return [&c] { return call::Stub(c.DataServiceClient, &dataservice::Client::GetDataInterfaceServiceClient); };
}

// S is deduced from `rpc`, which lets one body serve both the group and the interface service.
template <class GetStub, class S>
Result<int64_t> createMany(const Context& ctx, GetStub getStub, call::Rpc<S, ::api::CreateRequest, ::api::Response> rpc,
                           const std::string& projectId, const Arg& createData) {
  const call::Md md = call::ProjectMd(projectId);
  auto r = call::CreateKind(ctx, getStub, rpc, &md, createData, "marshal 插入数据为空");
  if (r.err) return Result<int64_t>(r.err);
  // The count is the answer; the result is not read.
  return Result<int64_t>(r.value().count());
}

}  // namespace

Result<int64_t> QueryDataGroup(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return call::QueryKind(ctx, groups(c), &GS::Query, projectId, query, result);
}
Result<int64_t> CreateDataGroups(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target) {
  return createMany(ctx, groups(c), &GS::CreateMany, projectId, createData);
}
Result<int64_t> QueryDataInterface(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                   Target result) {
  return call::QueryKind(ctx, interfaces(c), &IS::Query, projectId, query, result);
}
Result<int64_t> CreateDataInterfaces(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                     Target) {
  return createMany(ctx, interfaces(c), &IS::CreateMany, projectId, createData);
}

// The checks run before the stub is fetched and the data is encoded, so an empty key or absent
// data costs neither. Every failure up to the encoding returns before anything is sent.
Result<std::unique_ptr<ProxyResult>> DataInterfaceProxy(Client& c, const Context& ctx, const std::string& projectId,
                                                        const std::string& key, Arg data) {
  using R = Result<std::unique_ptr<ProxyResult>>;
  if (key.empty()) return R(call::Fail("key为空"));
  if (!data.Present()) return R(call::Fail("请求数据为空"));
  auto s = call::Stub(c.DataServiceClient, &dataservice::Client::GetDataServiceClient);
  if (s.err) return R(s.err);
  auto d = data.Encode();
  if (d.err) return R(call::Fail("序列化请求数据错误," + d.err.Text()));
  dataservice::pb::Request req;
  req.set_key(key);
  req.set_data(d.value());
  const call::Md md = call::ProjectMd(projectId);
  dataservice::pb::ProxyResponse resp;
  // Two failures are told apart: the call itself failing, and a reply that arrived with a false
  // status. The HTTP code is not judged, so a reply with a true status and code 404 is a success
  // whose `Code` is 404.
  if (Error err = call::Invoke(ctx, &md, s.value(), &dataservice::DataServiceClient::Proxy, req, &resp)) return R(err);
  if (!resp.status()) return R(call::Refused(resp));
  auto out = std::make_unique<ProxyResult>();
  out->Code = resp.http_code();
  out->Headers = resp.headers();
  out->Body = resp.result();
  return R(std::move(out));
}

}  // namespace dms::apiclient
