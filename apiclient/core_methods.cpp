/*
 * Turns the operations of the core service into gRPC calls and their results into the caller's
 * target or raw text. A public function checks its arguments, takes a stub from c.CoreClient,
 * encodes the query or data, sends it with the project in the metadata, and reads the common api
 * Response. The templates queryV, getV, deleteV, updateV and createV hold that path for requests
 * of the common shape; table data, token and backup calls spell out their own. Two reads share one
 * call among identical callers, and backup files move as streams. Failures come back as an Error,
 * where null means success.
 */
#include "apiclient/core_methods.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <optional>

#include "apiclient/api/status.h"
#include "apiclient/core_holder.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/shared_reads.h"
#include "service/exec/tsan.h"
#include "service/logger/logger.h"

namespace dms::apiclient {

// A target without decode_ gives an error and not a silent success, so paths where the target is
// optional ask Present() first.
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

// The project of a call travels in its metadata, not in the request. An empty id is sent as
// "default", so the pair is there in every call.
Md projectMd(const std::string& projectId) {
  return {{std::string(metadata::kProjectKey), projectId.empty() ? std::string("default") : projectId}};
}

// The stub of one core service; the holder dials first when it has no connection yet.
template <class S>
using Get = Result<conn::Stub<S>> (core::Client::*)();

// Success here means a handle, not a live instance: a handle whose stub is null fails later, in
// Prepare. The instance is picked when the handle is taken, so callers take a new one for each
// call and do not keep it.
template <class S>
Result<conn::Stub<S>> stub(Client& c, Get<S> get) {
  auto r = ((*c.CoreClient).*get)();
  if (r.err) return Result<conn::Stub<S>>(fail("获取客户端错误," + r.err.Text()));
  return r;
}

// Pointer to a blocking unary method with the common reply. The helpers below deduce S both from
// it and from the getter, so a getter and a method of different services do not compile together.
template <class S, class Req>
using Rpc = grpc::Status (S::*)(grpc::ClientContext*, const Req&, ::api::Response*);

// The raw `result` of a reply with status true, else the call's or the reply's failure.
Result<std::string> answerOf(const grpc::Status& st, const ::api::Response& resp) {
  if (!st.ok()) return Result<std::string>(fail("请求错误, " + api::FromStatus(st).Text()));
  if (!resp.status()) {
    // The service answered with status false: the error is built from its info, with an inner
    // error that carries the detail.
    return Result<std::string>(apiclient::errors::New(resp.info(), fail("响应不成功, " + resp.detail())));
  }
  return Result<std::string>(resp.result());
}

// One unary call.
template <class S, class Req>
Result<std::string> call(const Context& ctx, const conn::Stub<S>& s, Rpc<S, Req> rpc, const Req& req, const Md& md) {
  ::api::Response resp;
  // The context given to Unary carries md. Unary prepares the deadline and credentials first, and
  // a call that fails there is not sent; resp is then still empty, and answerOf does not read it.
  const grpc::Status st = s.Unary(metadata::GetGrpcContext(ctx, md), rpc, req, &resp);
  return answerOf(st, resp);
}

// Starts one call on the callback side of a stub.
template <class S, class Req>
using Send = void (*)(typename S::async_interface*, grpc::ClientContext*, const Req*, ::api::Response*,
                      std::function<void(grpc::Status)>);

// One unary read, shared with the identical reads in flight (same method, metadata and request): what `call`
// answers, or the end of the caller's context.
template <class S, class Req>
Result<std::string> sharedCall(Client& c, const Context& ctx, const conn::Stub<S>& s, std::string_view method,
                               Send<S, Req> send, const Req& req, const Md& md) {
  {
    // The service token is waited for under the caller's own context before the call is shared: the shared call
    // runs under a context of its own, bounded by the connection's time limit alone, and its first caller would
    // otherwise wait for a token that long, past its own deadline.
    conn::CallContext probe;
    // The probe sends nothing and goes at the end of this block; start prepares a context again
    // for the call that is sent. A failure here reads the same as that of an unshared call.
    const grpc::Status st = s.Prepare(metadata::GetGrpcContext(ctx, md), probe);
    if (!st.ok()) return answerOf(st, ::api::Response());
  }
  // Equal maps give equal text because Md is sorted by key. For the id "t1" in project "p1" the
  // key is the method, a line with the project pair, and the bytes of the request; the same id in
  // project "p2" gives another key and its own call.
  std::string key(method);
  for (const auto& [k, v] : md) key.append("\n").append(k).append("=").append(v);
  key.append("\n").append(req.SerializeAsString());
  // Run for a key that has no call in flight; identical callers wait for its answer instead. It
  // reports through done and returns the object that must live until the answer is in.
  auto start = [&](const Context& callCtx, SharedReads::Done done) -> std::shared_ptr<void> {
    // The stub keeps the instance's channel; all of it goes on a caller's thread once the answer is in.
    struct Call {
      conn::Stub<S> stub;
      conn::CallContext cc;
      Req req;
      ::api::Response resp;
    };
    // The shared call may go on after the caller that started it has left at the end of its own
    // context, so it holds copies of the stub and the request, not references to that caller's.
    auto one = std::make_shared<Call>();
    one->stub = s;
    one->req = req;
    // callCtx, not ctx: the end of one caller must not end the call for the others.
    const grpc::Status st = s.Prepare(metadata::GetGrpcContext(callCtx, md), one->cc);
    if (!st.ok()) {
      // Nothing was sent, so no callback will come; the waiting callers get the failure from here.
      done(answerOf(st, one->resp));
      return one;
    }
    // The callback holds a plain pointer, and the shared_ptr returned below keeps the Call alive.
    // A copy captured in the callback could be the last to go, on the gRPC thread, and destroy the
    // ClientContext inside its own callback.
    Call* raw = one.get();
    // Paired with TsanAcquire on the same address in the callback: it marks the handover of the
    // Call from this thread to the callback's for ThreadSanitizer.
    exec::TsanRelease(raw);
    exec::TsanOpening opening;
    // gRPC uses the context, request and response through these pointers until the callback runs,
    // so none of them may move or go before then. Result turns a failure after callCtx ended into
    // that context's own end.
    send(s->async(), raw->cc.get(), &raw->req, &raw->resp, [raw, done = std::move(done)](grpc::Status got) {
      exec::TsanAcquire(raw);
      done(answerOf(raw->cc.Result(std::move(got)), raw->resp));
    });
    return one;
  };
  // An empty answer means that this caller's context ended first. The status is built from ctx, so
  // the text matches what an unshared call reports; the shared call may still finish for others.
  std::optional<SharedReads::Answer> a = c.CoreClient->Reads().Do(ctx, key, start);
  if (!a) return Result<std::string>(fail("请求错误, " + api::FromStatus(conn::ContextStatus(ctx)).Text()));
  return std::move(*a);
}

// Used where a result is required: a target without a decoder fails here even though the call
// itself succeeded.
Error decode(const Target& t, const std::string& raw) {
  if (Error err = t.Decode(raw)) return fail("解析请求结果错误, " + err.Text());
  return nullptr;
}

// A write's answer: decoded when the caller gave a target, dropped otherwise.
Error decodeWrite(const Target& t, const std::string& raw) {
  if (!t.Present()) return nullptr;
  return decode(t, raw);
}

// The query is encoded before the stub is taken, so one that cannot be encoded fails without
// dialling. The result is decoded in any case, so a query needs a target.
template <class S>
Error queryV(Client& c, const Context& ctx, Get<S> get, Rpc<S, ::api::QueryRequest> rpc, const std::string& projectId,
             const Arg& query, const Target& result) {
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  auto s = stub(c, get);
  if (s.err) return s.err;
  ::api::QueryRequest req;
  req.set_query(q.value());
  auto r = call(ctx, s.value(), rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value());
}

// Gives back the raw result text, and fills the target as well when there is one. A result that
// does not decode turns the whole read into an error, and the raw text is not returned then.
template <class S>
Result<std::string> getV(Client& c, const Context& ctx, Get<S> get, Rpc<S, ::api::GetOrDeleteRequest> rpc,
                         const std::string& projectId, const std::string& id, const Target& result) {
  if (id.empty()) return Result<std::string>(fail(kIdEmpty));
  auto s = stub(c, get);
  if (s.err) return Result<std::string>(s.err);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto r = call(ctx, s.value(), rpc, req, projectMd(projectId));
  if (r.err || !result.Present()) return r;
  if (Error err = decode(result, r.value())) return Result<std::string>(err);
  return r;
}

// An empty id is refused before a stub is taken. The target is optional, but a reply with status
// false is an error with or without one.
template <class S>
Error deleteV(Client& c, const Context& ctx, Get<S> get, Rpc<S, ::api::GetOrDeleteRequest> rpc,
              const std::string& projectId, const std::string& id, const Target& result) {
  if (id.empty()) return fail(kIdEmpty);
  auto s = stub(c, get);
  if (s.err) return s.err;
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto r = call(ctx, s.value(), rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}

// Serves both Update and Replace, which take the same request and differ in the rpc passed in. The
// checks run in the order id, data, connection, encoding, and the first failure is the one
// reported: with both id and data absent the caller sees the id error.
template <class S>
Error updateV(Client& c, const Context& ctx, Get<S> get, Rpc<S, ::api::UpdateRequest> rpc, const std::string& projectId,
              const std::string& id, const Arg& updateData, const Target& result) {
  if (id.empty()) return fail(kIdEmpty);
  if (!updateData.Present()) return fail(kUpdateAbsent);
  auto s = stub(c, get);
  if (s.err) return s.err;
  auto d = updateData.Encode();
  if (d.err) return fail("marshal 更新数据为空");
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(d.value());
  auto r = call(ctx, s.value(), rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}

// Absent data is refused before dialling; data that is present but does not encode is found after
// the stub was taken.
template <class S>
Error createV(Client& c, const Context& ctx, Get<S> get, Rpc<S, ::api::CreateRequest> rpc, const std::string& projectId,
              const Arg& createData, const Target& result) {
  if (!createData.Present()) return fail(kCreateAbsent);
  auto s = stub(c, get);
  if (s.err) return s.err;
  auto d = createData.Encode();
  if (d.err) return fail("marshal 插入数据为空");
  ::api::CreateRequest req;
  req.set_data(d.value());
  auto r = call(ctx, s.value(), rpc, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}

using US = core::UserServiceClient;
using LS = core::LogServiceClient;
using TS = core::TableSchemaServiceClient;
using RS = core::TableRecordServiceClient;
using DS = core::TableDataServiceClient;
// Getters of the holder under short names. They hold no stub: the handle is taken when a public
// function passes one of them to stub().
constexpr auto kUser = &core::Client::GetUserServiceClient;
constexpr auto kLog = &core::Client::GetLogServiceClient;
constexpr auto kSchema = &core::Client::GetTableSchemaServiceClient;
constexpr auto kRecord = &core::Client::GetTableRecordServiceClient;
constexpr auto kData = &core::Client::GetTableDataServiceClient;

// The data-table requests share their answer handling.
template <class Req>
Result<std::string> dataCall(const Context& ctx, const conn::Stub<DS>& s, Rpc<DS, Req> rpc, const Req& req,
                             const std::string& projectId) {
  return call(ctx, s, rpc, req, projectMd(projectId));
}

}  // namespace

// The token itself says who the user is, so an empty one is refused before a stub is taken. It
// does not go through forUser because its request is a LoginUserRequest and not the empty one.
Error GetCurrentUserInfo(Client& c, const Context& ctx, const std::string& projectId, const std::string& token,
                         Target result) {
  if (token.empty()) return fail("token is empty");
  auto s = stub(c, kUser);
  if (s.err) return s.err;
  Md md = projectMd(projectId);
  md["Authorization"] = token;
  auto r = call(ctx, s.value(), &US::GetCurrentUserInfo, core::pb::LoginUserRequest{}, md);
  if (r.err) return r.err;
  return decode(result, r.value());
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
// Runs on the table schema service, with the same request and answer handling as an ordinary
// query.
Error StatsQuery(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kSchema, &TS::StatsQuery, projectId, query, result);
}
Error QueryTableSchema(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kSchema, &TS::Query, projectId, query, result);
}
// An empty groupId is refused, while an empty driverId is sent as it is.
Error QueryTableSchemaDeviceByDriverAndGroup(Client& c, const Context& ctx, const std::string& projectId,
                                             const std::string& driverId, const std::string& groupId, Target result) {
  if (groupId.empty()) return fail("groupId is empty");
  auto s = stub(c, kSchema);
  if (s.err) return s.err;
  core::pb::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  auto r = call(ctx, s.value(), &TS::QueryDeviceByDriverAndGroup, req, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value());
}
// Sends an empty query request; the project in the metadata is the one input. The result is
// decoded in any case.
Error QueryEmulator(Client& c, const Context& ctx, const std::string& projectId, Target result) {
  auto s = stub(c, kSchema);
  if (s.err) return s.err;
  auto r = call(ctx, s.value(), &TS::QueryEmulator, ::api::QueryRequest{}, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value());
}
Result<std::string> GetTableSchema(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                   Target result) {
  // Every command reads its table: identical reads at once share one call.
  if (id.empty()) return Result<std::string>(fail(kIdEmpty));
  auto s = stub(c, kSchema);
  if (s.err) return Result<std::string>(s.err);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  // A captureless lambda, so it converts to the plain function pointer Send. It also settles which
  // overload of the async Get is meant: the one with a std::function callback, not the one with a
  // reactor.
  Send<TS, ::api::GetOrDeleteRequest> send = [](TS::async_interface* a, grpc::ClientContext* cc,
                                                const ::api::GetOrDeleteRequest* rq, ::api::Response* rs,
                                                std::function<void(grpc::Status)> f) {
    a->Get(cc, rq, rs, std::move(f));
  };
  // The method name here serves as the start of the sharing key. It must differ between shared
  // reads, or two methods with equal request bytes would get each other's answer.
  auto r = sharedCall(c, ctx, s.value(), "core.TableSchemaService/Get", send, req, projectMd(projectId));
  if (r.err || !result.Present()) return r;
  if (Error err = decode(result, r.value())) return Result<std::string>(err);
  return r;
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
// Unlike GetTableSchema, this read is not shared: each caller makes its own call.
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

// The order is table, stub, encoding, while queryV encodes first. With no connection and a query
// that does not encode, the caller therefore sees the connection error here.
Error QueryTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                     Arg query, Target result) {
  if (tableName.empty()) return fail(kTableEmpty);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  core::pb::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(q.value());
  auto r = dataCall(ctx, s.value(), &DS::Query, req, projectId);
  if (r.err) return r.err;
  return decode(result, r.value());
}
// The table id goes into the same table field that QueryTableData fills with a name; the two
// differ in the rpc they call.
Error QueryTableDataByTableId(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableId,
                              Arg query, Target result) {
  if (tableId.empty()) return fail("记录id为空");
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  core::pb::QueryDataRequest req;
  req.set_table(tableId);
  req.set_query(q.value());
  // Every command reads its record: identical reads at once share one call.
  Send<DS, core::pb::QueryDataRequest> send = [](DS::async_interface* a, grpc::ClientContext* cc,
                                                 const core::pb::QueryDataRequest* rq, ::api::Response* rs,
                                                 std::function<void(grpc::Status)> f) {
    a->QueryByTableId(cc, rq, rs, std::move(f));
  };
  // The query is part of the request bytes and so of the sharing key: two different queries on one
  // table make two calls.
  auto r = sharedCall(c, ctx, s.value(), "core.TableDataService/QueryByTableId", send, req, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value());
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
  auto r = dataCall(ctx, s.value(), &DS::Get, req, projectId);
  if (r.err || !result.Present()) return r;
  if (Error err = decode(result, r.value())) return Result<std::string>(err);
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
  auto r = dataCall(ctx, s.value(), &DS::Delete, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}
// The query is encoded before the table is checked, so a query that does not encode is reported
// ahead of an empty table name.
Error DeleteManyTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                          Arg query, Target result) {
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  if (tableName.empty()) return fail(kTableEmpty);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  core::pb::QueryDataRequest req;
  req.set_table(tableName);
  req.set_query(q.value());
  auto r = dataCall(ctx, s.value(), &DS::DeleteMany, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}

namespace {
// Expects the table, id and data to have been checked: UpdateTableData and ReplaceTableData do
// that in different orders, so moving the checks here would change which error a caller sees.
Error updateDataV(Client& c, const Context& ctx, Rpc<DS, core::pb::UpdateDataRequest> rpc, const std::string& projectId,
                  const std::string& tableName, const std::string& id, const Arg& updateData, const Target& result) {
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto d = updateData.Encode();
  if (d.err) return fail("marshal 更新数据为空");
  core::pb::UpdateDataRequest req;
  req.set_table(tableName);
  req.set_id(id);
  req.set_data(d.value());
  auto r = dataCall(ctx, s.value(), rpc, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}
// Both creating functions check in the same order, table and then data, so the checks live here,
// unlike in updateDataV.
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
  req.set_data(d.value());
  auto r = dataCall(ctx, s.value(), rpc, req, projectId);
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}
}  // namespace

Error UpdateTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                      const std::string& id, Arg updateData, Target result) {
  if (tableName.empty()) return fail(kTableEmpty);
  if (!updateData.Present()) return fail(kUpdateAbsent);
  if (id.empty()) return fail(kIdEmpty);
  return updateDataV(c, ctx, &DS::Update, projectId, tableName, id, updateData, result);
}
// The data is checked first here: with table, data and id all missing the caller gets the absent
// data error, where UpdateTableData reports the empty table.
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
// The payload is encoded as one value into the same data field that CreateTableData uses; the
// CreateMany rpc is the difference.
Error CreateManyTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                          Arg createData, Target result) {
  return createDataV(c, ctx, &DS::CreateMany, projectId, tableName, createData, result);
}

namespace {
using MS = core::MessageServiceClient;
using QS = core::DataQueryServiceClient;
using RoS = core::RoleServiceClient;
using CS = core::CatalogServiceClient;
using DeS = core::DeptServiceClient;
using SeS = core::SettingServiceClient;
using AS = core::AppServiceClient;
using VS = core::SystemVariableServiceClient;
using BS = core::BackupServiceClient;
constexpr auto kMessage = &core::Client::GetMessageServiceClient;
constexpr auto kDataQuery = &core::Client::GetDataQueryServiceClient;
constexpr auto kRole = &core::Client::GetRoleServiceClient;
constexpr auto kCatalog = &core::Client::GetCatalogServiceClient;
constexpr auto kDept = &core::Client::GetDeptServiceClient;
constexpr auto kSetting = &core::Client::GetSettingServiceClient;
constexpr auto kApp = &core::Client::GetAppServiceClient;
constexpr auto kSysVar = &core::Client::GetSystemVariableServiceClient;
constexpr auto kBackup = &core::Client::GetBackupServiceClient;

const std::string kNoToken = "无Token认证信息";

// A call for the end user holding `token`: it carries that token, so the service's own is not added.
template <class S>
Error forUser(const Context& ctx, const conn::Stub<S>& s, Rpc<S, ::api::EmptyRequest> rpc, const std::string& projectId,
              const std::string& token, const Target& result) {
  Md md = projectMd(projectId);
  md["Authorization"] = token;
  auto r = call(ctx, s, rpc, ::api::EmptyRequest{}, md);
  if (r.err) return r.err;
  return decode(result, r.value());
}

// Gives back the result as text without decoding it, so there is no target. The query is encoded
// before the stub is taken, as in queryV.
Result<std::string> backupText(Client& c, const Context& ctx, Rpc<BS, ::api::QueryRequest> rpc,
                               const std::string& projectId, const Arg& query) {
  auto q = query.Encode();
  if (q.err) return Result<std::string>(fail("序列化查询参数为空, " + q.err.Text()));
  auto s = stub(c, kBackup);
  if (s.err) return Result<std::string>(s.err);
  ::api::QueryRequest req;
  req.set_query(q.value());
  return call(ctx, s.value(), rpc, req, projectMd(projectId));
}
}  // namespace

Error CreateMessage(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kMessage, &MS::Create, projectId, createData, result);
}
Result<std::string> GetLog(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  return getV(c, ctx, kLog, &LS::Get, projectId, id, result);
}
// Sent in the shape of a create: the input is the body, an absent one is refused, and without a
// target the answer is dropped.
Error PostLatest(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kDataQuery, &QS::PostLatest, projectId, createData, result);
}
// Goes through queryV, unlike PostQuery: no check for an absent query runs ahead of Encode, and
// the answer needs a target.
Error GetQuery(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kDataQuery, &QS::GetQuery, projectId, query, result);
}
Error PostQuery(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kDataQuery, &QS::PostQuery, projectId, createData, result);
}
Error QueryRole(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kRole, &RoS::Query, projectId, query, result);
}
// The token is checked before the stub is taken, so a missing one is reported even when there is
// no connection.
Error AdminRoleCheck(Client& c, const Context& ctx, const std::string& projectId, const std::string& token,
                     Target result) {
  if (token.empty()) return fail(kNoToken);
  auto s = stub(c, kRole);
  if (s.err) return s.err;
  return forUser(ctx, s.value(), &RoS::AdminRoleCheck, projectId, token, result);
}
Result<std::string> GetRole(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return getV(c, ctx, kRole, &RoS::Get, projectId, id, result);
}
// The ids travel as the encoded data of a create request, but the answer is handled as a read's:
// it is decoded in any case, so a target is needed.
Error FindTableDataDeptByDeptIDs(Client& c, const Context& ctx, const std::string& projectId, Arg ids, Target result) {
  auto s = stub(c, kData);
  if (s.err) return s.err;
  auto d = ids.Encode();
  if (d.err) return fail("序列化查询参数为空, " + d.err.Text());
  ::api::CreateRequest req;
  req.set_data(d.value());
  auto r = call(ctx, s.value(), &DS::FindTableDataDeptByDeptIDs, req, projectMd(projectId));
  if (r.err) return r.err;
  return decode(result, r.value());
}
// Carries two encoded values, the query and the change, next to the table name. The query is
// encoded first, then the table is checked, then the stub is taken, as in DeleteManyTableData.
Error UpdateManyTableData(Client& c, const Context& ctx, const std::string& projectId, const std::string& tableName,
                          Arg query, Arg updateData, Target result) {
  auto q = query.Encode();
  if (q.err) return fail("序列化查询参数为空, " + q.err.Text());
  if (tableName.empty()) return fail(kTableEmpty);
  auto s = stub(c, kData);
  if (s.err) return s.err;
  // An absent change is not refused: it goes out as null.
  auto d = updateData.Encode();
  if (d.err) return fail("marshal 更新数据为空");
  core::pb::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_query(q.value());
  req.set_data(d.value());
  auto r = call(ctx, s.value(), &DS::UpdateMany, req, projectMd(projectId));
  if (r.err) return r.err;
  return decodeWrite(result, r.value());
}
Error GetWarningFilterIDs(Client& c, const Context& ctx, const std::string& projectId, const std::string& token,
                          Target result) {
  // The stub comes first here: a holder that cannot give one wins over a missing token.
  auto s = stub(c, kData);
  if (s.err) return s.err;
  if (token.empty()) return fail(kNoToken);
  return forUser(ctx, s.value(), &DS::GetWarningFilterIDs, projectId, token, result);
}
Error QueryCatalog(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kCatalog, &CS::Query, projectId, query, result);
}
Result<std::string> GetCatalog(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                               Target result) {
  return getV(c, ctx, kCatalog, &CS::Get, projectId, id, result);
}
Error QueryDept(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kDept, &DeS::Query, projectId, query, result);
}
Result<std::string> GetDept(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return getV(c, ctx, kDept, &DeS::Get, projectId, id, result);
}
Error QuerySetting(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kSetting, &SeS::Query, projectId, query, result);
}
Error QueryApp(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kApp, &AS::Query, projectId, query, result);
}
Result<std::string> GetApp(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  return getV(c, ctx, kApp, &AS::Get, projectId, id, result);
}
Error QuerySystemVariable(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kSysVar, &VS::Query, projectId, query, result);
}
Result<std::string> GetSystemVariable(Client& c, const Context& ctx, const std::string& projectId,
                                      const std::string& id, Target result) {
  return getV(c, ctx, kSysVar, &VS::Get, projectId, id, result);
}
Error DeleteSystemVariable(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  return deleteV(c, ctx, kSysVar, &VS::Delete, projectId, id, result);
}
Error UpdateSystemVariable(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                           Arg updateData, Target result) {
  return updateV(c, ctx, kSysVar, &VS::Update, projectId, id, updateData, result);
}
Error ReplaceSystemVariable(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                            Arg updateData, Target result) {
  return updateV(c, ctx, kSysVar, &VS::Replace, projectId, id, updateData, result);
}
Error CreateSystemVariable(Client& c, const Context& ctx, const std::string& projectId, Arg createData, Target result) {
  return createV(c, ctx, kSysVar, &VS::Create, projectId, createData, result);
}
Error QueryBackup(Client& c, const Context& ctx, const std::string& projectId, Arg query, Target result) {
  return queryV(c, ctx, kBackup, &BS::Query, projectId, query, result);
}
// Follows getV step by step but logs the raw result before decoding it, so the text is in the log
// even when decoding fails. Without a target it returns before the log line.
Result<std::string> GetBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                              Target result) {
  if (id.empty()) return Result<std::string>(fail(kIdEmpty));
  auto s = stub(c, kBackup);
  if (s.err) return Result<std::string>(s.err);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  auto r = call(ctx, s.value(), &BS::Get, req, projectMd(projectId));
  if (r.err || !result.Present()) return r;
  logger::Infof("res.GetResult():%s", r.value());
  if (Error err = decode(result, r.value())) return Result<std::string>(err);
  return r;
}
Error DeleteBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Target result) {
  return deleteV(c, ctx, kBackup, &BS::Delete, projectId, id, result);
}
Error UpdateBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Arg updateData,
                   Target result) {
  return updateV(c, ctx, kBackup, &BS::Update, projectId, id, updateData, result);
}
Result<std::string> ExportBackup(Client& c, const Context& ctx, const std::string& projectId, Arg query) {
  return backupText(c, ctx, &BS::Export, projectId, query);
}
// Same path as ExportBackup with the Import rpc: it sends an encoded query, not a file. File
// content goes through UploadBackup.
Result<std::string> ImportBackup(Client& c, const Context& ctx, const std::string& projectId, Arg query) {
  return backupText(c, ctx, &BS::Import, projectId, query);
}

// Streams size bytes from r in chunks, then reads the one reply. Failures while opening the stream
// or writing the first chunk carry the request prefix; later stream failures come back as the bare
// status, and an error of the source is returned unchanged.
Error UploadBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& password,
                   int64_t size, const ByteSource& r) {
  auto s = stub(c, kBackup);
  if (s.err) return s.err;
  Md md = projectMd(projectId);
  // The chunks below carry file data; the password goes ahead of them in the metadata.
  md["password"] = password;
  conn::CallContext cc;
  // kStreamCall leaves out the connection's time limit, so a large file may take as long as the
  // caller's context allows.
  const grpc::Status ready = s.value().Prepare(metadata::GetGrpcContext(ctx, md), cc, conn::kStreamCall);
  if (!ready.ok()) return fail("请求错误, " + api::FromStatus(ready).Text());
  ::api::Response resp;
  // The reply is written into resp at the end of the call, so resp must outlive the stream. cc and
  // resp are declared before it and so destroyed after it.
  auto stream = s.value()->Upload(cc.get(), &resp);
  if (!stream) return fail("请求错误, stream not opened");
  // A stream given up early is cancelled, then finished so that the call's resources go.
  auto abandon = [&] {
    cc->TryCancel();
    (void)stream->Finish();
  };
  // A size of zero or less sends no chunk and goes straight to the end of the stream.
  const uint64_t total = size > 0 ? static_cast<uint64_t>(size) : 0;
  std::string buf(1024, '\0');
  uint64_t sent = 0;
  while (sent < total) {
    // A chunk holds at most the buffer's 1024 bytes and no more than what is left: 2500 bytes go
    // out as 1024, 1024 and 452 when the source fills each read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    ReadResult rd = r(buf.data(), want);
    // A source that claims more than it was asked for is cut to want, so the chunk stays within
    // the buffer.
    const size_t got = std::min(rd.n, want);
    // Bytes that came along with an error or the end of the source are sent before either is
    // looked at.
    if (got > 0) {
      core::pb::UploadFileRequest chunk;
      chunk.set_data(buf.data(), got);
      if (!stream->Write(chunk)) {
        // The stream broke: its final status tells why. Before the first chunk went out, it never opened: the
        // synchronous stream reports that only here.
        const Error broke = api::FromStatus(cc.Result(stream->Finish()));
        return sent == 0 ? fail("请求错误, " + broke.Text()) : broke;
      }
      sent += got;
    }
    // The call is cancelled and not ended with WritesDone, which would present the part sent so
    // far as a whole file.
    if (rd.err) {
      abandon();
      return rd.err;
    }
    // The end of the source is an error while bytes are still owed: at 2000 of 2500 it fails, at
    // 2500 the loop is over.
    if (rd.eof && sent < total) {
      abandon();
      return dms::errors::Plain("unexpected EOF");
    }
  }
  // WritesDone tells the service that no more chunks come. If it fails the stream is already
  // broken, and Finish has the reason.
  if (!stream->WritesDone()) return api::FromStatus(cc.Result(stream->Finish()));
  // The reply can be read once Finish has given an OK status. Its own status field then says
  // whether the service accepted the upload.
  const grpc::Status st = cc.Result(stream->Finish());
  if (!st.ok()) return api::FromStatus(st);
  if (!resp.status()) return apiclient::errors::New(resp.info(), fail("响应不成功, " + resp.detail()));
  return nullptr;
}

// Passes each chunk to w as it arrives, so the file is not held in memory as a whole. On a failure
// midway w has already been given the earlier chunks.
Error DownloadBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                     const std::string& password, const ByteSink& w) {
  auto s = stub(c, kBackup);
  if (s.err) return s.err;
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  Md md = projectMd(projectId);
  md["password"] = password;
  md["id"] = id;
  conn::CallContext cc;
  const grpc::Status ready = s.value().Prepare(metadata::GetGrpcContext(ctx, md), cc, conn::kStreamCall);
  if (!ready.ok()) return fail("请求错误, " + api::FromStatus(ready).Text());
  auto stream = s.value()->Download(cc.get(), req);
  if (!stream) return fail("请求错误, stream not opened");
  core::pb::DownloadFileResponse chunk;
  // Decides the wording of a failure found at the end: with no chunk seen it is reported as a
  // failed request, otherwise as a failure while receiving.
  bool received = false;
  // Read returns false both at the normal end and on a failure; the status from Finish below tells
  // the two apart.
  while (stream->Read(&chunk)) {
    received = true;
    logger::Infof("数据长度:%d", chunk.data().size());
    auto n = w(chunk.data());
    // The sink's error is what the caller gets, so the status of the cancelled call is dropped.
    // Finish still runs to let the call end before the stream goes.
    if (n.err) {
      cc->TryCancel();
      (void)stream->Finish();
      return fail(" w.Write错误, " + n.err.Text());
    }
    logger::Infof("写入数据长度:%d", n.value());
  }
  const grpc::Status st = cc.Result(stream->Finish());
  // A stream that fails before its first chunk never opened: the synchronous stream reports that only here.
  if (!st.ok()) return fail((received ? "stream.Recv错误, " : "请求错误, ") + api::FromStatus(st).Text());
  return nullptr;
}

}  // namespace dms::apiclient
