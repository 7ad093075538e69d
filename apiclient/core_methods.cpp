#include "apiclient/core_methods.h"

#include <grpcpp/grpcpp.h>

#include "apiclient/api/status.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"

namespace dms::apiclient {

Error Target::Decode(std::string_view data) const {
  if (!decode_) return dms::errors::Plain("json: Unmarshal(nil)");
  return decode_(data);
}

namespace {

using Md = std::map<std::string, std::string>;

Error fail(std::string message) { return apiclient::errors::New(std::move(message)); }

const std::string kIdEmpty = "id为空";
const std::string kTableEmpty = "表为空";
const std::string kUpdateAbsent = "更新数据为空";
const std::string kCreateAbsent = "插入数据为空";

Md projectMd(const std::string& projectId) {
  return {{std::string(metadata::kProjectKey), projectId.empty() ? std::string("default") : projectId}};
}

// The stub of one core service; the holder dials first when it has no connection yet.
template <class S>
Result<S*> stub(Client& c, Result<S*> (core::Client::*get)()) {
  auto r = ((*c.CoreClient).*get)();
  if (r.err) return Result<S*>(fail("获取客户端错误," + r.err.Text()));
  return r;
}

template <class S, class Req>
using Rpc = grpc::Status (S::*)(grpc::ClientContext*, const Req&, ::api::Response*);

// One unary call: the raw `result` of a reply with status true, else the call's or the reply's failure.
template <class S, class Req>
Result<std::string> call(const Context& ctx, S* s, Rpc<S, Req> rpc, const Req& req, const Md& md) {
  auto cc = NewCallContext(metadata::GetGrpcContext(ctx, md));
  ::api::Response resp;
  const grpc::Status st = (s->*rpc)(cc.get(), req, &resp);
  if (!st.ok()) return Result<std::string>(fail("请求错误, " + api::FromStatus(st).Text()));
  if (!resp.status()) {
    return Result<std::string>(apiclient::errors::New(resp.info(), fail("响应不成功, " + resp.detail())));
  }
  return Result<std::string>(resp.result());
}

Error decode(const Target& t, const std::string& raw) {
  if (Error err = t.Decode(raw)) return fail("解析请求结果错误, " + err.Text());
  return nullptr;
}

// A write's answer: decoded when the caller gave a target, dropped otherwise.
Error decodeWrite(const Target& t, const std::string& raw) {
  if (!t.Present()) return nullptr;
  return decode(t, raw);
}

template <class S>
Error queryV(Client& c, const Context& ctx, Result<S*> (core::Client::*get)(), Rpc<S, ::api::QueryRequest> rpc,
             const std::string& projectId, const Arg& query, const Target& result) {
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  auto s = stub(c, get);
  if (s.err) return s.err;
  ::api::QueryRequest req;
  req.set_query(q.value);
  auto r = call(ctx, s.value, rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value);
}

template <class S>
Result<std::string> getV(Client& c, const Context& ctx, Result<S*> (core::Client::*get)(),
                         Rpc<S, ::api::GetOrDeleteRequest> rpc, const std::string& projectId, const std::string& id,
                         const Target& result) {
  if (id.empty()) return Result<std::string>(fail(kIdEmpty));
  auto s = stub(c, get);
  if (s.err) return Result<std::string>(s.err);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto r = call(ctx, s.value, rpc, req, projectMd(projectId));
  if (r.err || !result.Present()) return r;
  if (Error err = decode(result, r.value)) return Result<std::string>(err);
  return r;
}

template <class S>
Error deleteV(Client& c, const Context& ctx, Result<S*> (core::Client::*get)(), Rpc<S, ::api::GetOrDeleteRequest> rpc,
              const std::string& projectId, const std::string& id, const Target& result) {
  if (id.empty()) return fail(kIdEmpty);
  auto s = stub(c, get);
  if (s.err) return s.err;
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto r = call(ctx, s.value, rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}

template <class S>
Error updateV(Client& c, const Context& ctx, Result<S*> (core::Client::*get)(), Rpc<S, ::api::UpdateRequest> rpc,
              const std::string& projectId, const std::string& id, const Arg& updateData, const Target& result) {
  if (id.empty()) return fail(kIdEmpty);
  if (!updateData.Present()) return fail(kUpdateAbsent);
  auto s = stub(c, get);
  if (s.err) return s.err;
  auto d = updateData.Encode();
  if (d.err) return fail("marshal 更新数据为空");
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(d.value);
  auto r = call(ctx, s.value, rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}

template <class S>
Error createV(Client& c, const Context& ctx, Result<S*> (core::Client::*get)(), Rpc<S, ::api::CreateRequest> rpc,
              const std::string& projectId, const Arg& createData, const Target& result) {
  if (!createData.Present()) return fail(kCreateAbsent);
  auto s = stub(c, get);
  if (s.err) return s.err;
  auto d = createData.Encode();
  if (d.err) return fail("marshal 插入数据为空");
  ::api::CreateRequest req;
  req.set_data(d.value);
  auto r = call(ctx, s.value, rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}

using US = core::UserServiceClient;
using LS = core::LogServiceClient;
using TS = core::TableSchemaServiceClient;
using RS = core::TableRecordServiceClient;
using DS = core::TableDataServiceClient;
constexpr auto kUser = &core::Client::GetUserServiceClient;
constexpr auto kLog = &core::Client::GetLogServiceClient;
constexpr auto kSchema = &core::Client::GetTableSchemaServiceClient;
constexpr auto kRecord = &core::Client::GetTableRecordServiceClient;
constexpr auto kData = &core::Client::GetTableDataServiceClient;

// The data-table requests share their answer handling.
template <class Req>
Result<std::string> dataCall(const Context& ctx, DS* s, Rpc<DS, Req> rpc, const Req& req,
                             const std::string& projectId) {
  return call(ctx, s, rpc, req, projectMd(projectId));
}

}  // namespace

Error GetCurrentUserInfo(Client& c, const Context& ctx, const std::string& projectId, const std::string& token,
                         Target result) {
  if (token.empty()) return fail("token is empty");
  auto s = stub(c, kUser);
  if (s.err) return s.err;
  Md md = projectMd(projectId);
  md["Authorization"] = token;
  auto r = call(ctx, s.value, &US::GetCurrentUserInfo, core::pb::LoginUserRequest{}, md);
  if (r.err) return r.err;
  return decode(result, r.value);
}

Error QueryUser(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kUser, &US::Query, projectId, query, result);
}
Result<std::string> GetUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return getV(c, ctx, kUser, &US::Get, projectId, id, result);
}
Error DeleteUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Target result) {
  return deleteV(c, ctx, kUser, &US::Delete, projectId, id, result);
}
Error UpdateUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Arg updateData,
                 Target result) {
  return updateV(c, ctx, kUser, &US::Update, projectId, id, updateData, result);
}
Error ReplaceUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Arg updateData,
                  Target result) {
  return updateV(c, ctx, kUser, &US::Replace, projectId, id, updateData, result);
}
Error CreateLog(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kLog, &LS::Create, projectId, createData, result);
}
Error CreateUser(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kUser, &US::Create, projectId, createData, result);
}
Error StatsQuery(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kSchema, &TS::StatsQuery, projectId, query, result);
}
Error QueryTableSchema(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kSchema, &TS::Query, projectId, query, result);
}
Error QueryTableSchemaDeviceByDriverAndGroup(Client& c, const Context& ctx, const std::string& projectId,
                                             const std::string& driverId, const std::string& groupId, Target result) {
  if (groupId.empty()) return fail("groupId is empty");
  auto s = stub(c, kSchema);
  if (s.err) return s.err;
  core::pb::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  auto r = call(ctx, s.value, &TS::QueryDeviceByDriverAndGroup, req, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value);
}
Error QueryEmulator(Client& c, const Context& ctx, const std::string& projectId, Target result) {
  auto s = stub(c, kSchema);
  if (s.err) return s.err;
  auto r = call(ctx, s.value, &TS::QueryEmulator, ::api::QueryRequest{}, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value);
}
Result<std::string> GetTableSchema(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                   Target result) {
  return getV(c, ctx, kSchema, &TS::Get, projectId, id, result);
}
Error DeleteTableSchema(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                        Target result) {
  return deleteV(c, ctx, kSchema, &TS::Delete, projectId, id, result);
}
Error UpdateTableSchema(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                        Arg updateData, Target result) {
  return updateV(c, ctx, kSchema, &TS::Update, projectId, id, updateData, result);
}
Error ReplaceTableSchema(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                         Arg updateData, Target result) {
  return updateV(c, ctx, kSchema, &TS::Replace, projectId, id, updateData, result);
}
Error CreateTableSchema(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kSchema, &TS::Create, projectId, createData, result);
}
Error QueryTableRecord(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kRecord, &RS::Query, projectId, query, result);
}
Result<std::string> GetTableRecord(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                   Target result) {
  return getV(c, ctx, kRecord, &RS::Get, projectId, id, result);
}
Error DeleteTableRecord(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                        Target result) {
  return deleteV(c, ctx, kRecord, &RS::Delete, projectId, id, result);
}
Error UpdateTableRecord(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                        Arg updateData, Target result) {
  return updateV(c, ctx, kRecord, &RS::Update, projectId, id, updateData, result);
}
Error ReplaceTableRecord(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                         Arg updateData, Target result) {
  return updateV(c, ctx, kRecord, &RS::Replace, projectId, id, updateData, result);
}
Error CreateTableRecord(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kRecord, &RS::Create, projectId, createData, result);
}

Error QueryTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                     Arg query, Target result) {
  if (tableName.empty()) return fail(kTableEmpty);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  core::pb::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(q.value);
  auto r = dataCall(ctx, s.value, &DS::Query, req, projectId);
  if (r.err) return r.err;
  return decode(result, r.value);
}
Error QueryTableDataByTableId(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableId,
                              Arg query, Target result) {
  if (tableId.empty()) return fail("记录id为空");
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  core::pb::QueryDataRequest req;
  req.set_table(tableId);
  req.set_query(q.value);
  auto r = dataCall(ctx, s.value, &DS::QueryByTableId, req, projectId);
  if (r.err) return r.err;
  return decode(result, r.value);
}
Result<std::string> GetTableData(Client& c, const Context& ctx, const std::string& projectId,
                                 const std::string& tableName, const std::string& id, Target result) {
  if (tableName.empty()) return Result<std::string>(fail(kTableEmpty));
  if (id.empty()) return Result<std::string>(fail(kIdEmpty));
  auto s = stub(c, kData);
  if (s.err) return Result<std::string>(s.err);
  core::pb::GetOrDeleteDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  auto r = dataCall(ctx, s.value, &DS::Get, req, projectId);
  if (r.err || !result.Present()) return r;
  if (Error err = decode(result, r.value)) return Result<std::string>(err);
  return r;
}
Error DeleteTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                      const std::string& id, Target result) {
  if (tableName.empty()) return fail(kTableEmpty);
  if (id.empty()) return fail(kIdEmpty);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  core::pb::GetOrDeleteDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  auto r = dataCall(ctx, s.value, &DS::Delete, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}
Error DeleteManyTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                          Arg query, Target result) {
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  if (tableName.empty()) return fail(kTableEmpty);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  core::pb::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(q.value);
  auto r = dataCall(ctx, s.value, &DS::DeleteMany, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}

namespace {
Error updateDataV(Client& c, const Context& ctx, Rpc<DS, core::pb::UpdateDataRequest> rpc, const std::string& projectId,
                  const std::string& tableName, const std::string& id, const Arg& updateData, const Target& result) {
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto d = updateData.Encode();
  if (d.err) return fail("marshal 更新数据为空");
  core::pb::UpdateDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  req.set_data(d.value);
  auto r = dataCall(ctx, s.value, rpc, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}
Error createDataV(Client& c, const Context& ctx, Rpc<DS, core::pb::CreateDataRequest> rpc, const std::string& projectId,
                  const std::string& tableName, const Arg& createData, const Target& result) {
  if (tableName.empty()) return fail(kTableEmpty);
  if (!createData.Present()) return fail(kCreateAbsent);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto d = createData.Encode();
  if (d.err) return fail("marshal 插入数据为空");
  core::pb::CreateDataRequest req;
  req.set_table(tableName);
  req.set_data(d.value);
  auto r = dataCall(ctx, s.value, rpc, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value);
}
}  // namespace

Error UpdateTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                      const std::string& id, Arg updateData, Target result) {
  if (tableName.empty()) return fail(kTableEmpty);
  if (!updateData.Present()) return fail(kUpdateAbsent);
  if (id.empty()) return fail(kIdEmpty);
  return updateDataV(c, ctx, &DS::Update, projectId, tableName, id, updateData, result);
}
Error ReplaceTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                       const std::string& id, Arg updateData, Target result) {
  if (!updateData.Present()) return fail(kUpdateAbsent);
  if (tableName.empty()) return fail(kTableEmpty);
  if (id.empty()) return fail(kIdEmpty);
  return updateDataV(c, ctx, &DS::Replace, projectId, tableName, id, updateData, result);
}
Error CreateTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                      Arg createData, Target result) {
  return createDataV(c, ctx, &DS::Create, projectId, tableName, createData, result);
}
Error CreateManyTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                          Arg createData, Target result) {
  return createDataV(c, ctx, &DS::CreateMany, projectId, tableName, createData, result);
}

}  // namespace dms::apiclient
