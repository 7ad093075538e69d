#include "internal/bll/driver/requests.h"

#include <uuid/uuid.h>

#include <utility>

namespace dms::bll {
namespace {

using model::StreamKind;

// Which of the two error families an operation reports in.
enum class Family { kCoded, kSchema };

Error streamMissing(Family f) {
  return f == Family::kSchema ? errors::Plain("服务为空") : errors::New400Response(130010026, "服务为空");
}
Error sendFailed(Family f, const Error& cause) {
  if (f == Family::kSchema) return errors::Plain(errors::Sprintf("请求错误, %s", cause.Text()));
  return errors::WrapResponseWithFieldText(cause, 400, "", 130010027, errors::EmptyData(), "");
}
Error timedOut(Family f) {
  return f == Family::kSchema ? errors::Plain("请求超时") : errors::New400Response(130010028, "发送grpc请求响应超时");
}
Error decodeFailed(Family f, const Error& cause) {
  if (f == Family::kSchema) return errors::Plain(errors::Sprintf("序列化返回值错误, %s", cause.Text()));
  return errors::WrapResponseWithFieldText(cause, 400, "", 130010029, errors::EmptyData(), "");
}
// The driver's text is taken literally, never as a format.
Error driverFailed(Family f, const std::string& text) {
  if (f == Family::kSchema) return errors::Plain(text);
  return errors::NewResponseText(400, 130010030, errors::EmptyData(), text);
}

const std::string& replyBytes(const pb::Debug& m) { return m.data(); }
template <class M>
const std::string& replyBytes(const M& m) {
  return m.message();
}

// Waits for the reply in `slot` and reads its driver result: the result value on code 200.
template <StreamKind K>
Result<json::Value> awaitReply(const Context& ctx, model::ReplySlot<model::ReplyOf<K>>& slot, Family f) {
  model::ReplyOf<K> reply;
  if (slot.Wait(ctx, &reply) != model::WaitEnd::kReply) return timedOut(f);
  Result<grpcResult> r = apiclient::driver::DecodeDriverResult(replyBytes(reply));
  if (r.err) return decodeFailed(f, r.err);
  if (!r.value().Succeeded()) return driverFailed(f, r.value().Error);
  return std::move(r.value().Result);
}

// Steps 2 to 9 of every request on `entry`'s stream of kind K: the result value on code 200.
template <StreamKind K>
Result<json::Value> roundTrip(const Context& ctx, const model::ServicePtr& entry, model::RequestOf<K> msg, Family f) {
  model::StreamPtr<K> stream = entry->Get<K>();
  if (!stream) return streamMissing(f);
  const std::string id = NewRequestID();
  auto& correlator = entry->Correlator<K>();
  auto slot = correlator.Add(id, stream.get());
  struct Forget {
    model::CorrelatorOf<K>& c;
    const std::string& id;
    ~Forget() { c.Delete(id); }
  } forget{correlator, id};

  msg.set_request(id);
  if (Error err = stream->Send(std::move(msg))) return sendFailed(f, err);

  return awaitReply<K>(ctx, *slot, f);
}
template <StreamKind K>
Result<json::Value> byId(const model::DriverService& reg, const Context& ctx, const std::string& projectId,
                         const std::string& serviceId, model::RequestOf<K> msg) {
  Result<model::ServicePtr> e = reg.GetServiceInProject(projectId, serviceId);
  if (e.err) return e.err;
  return roundTrip<K>(ctx, e.value(), std::move(msg), Family::kCoded);
}

pb::RunRequest runRequest(const std::string& tableId, const std::string& id, const std::string& serialNo,
                          std::string command) {
  pb::RunRequest m;
  m.set_tableid(tableId);
  m.set_id(id);
  m.set_serialno(serialNo);
  m.set_command(std::move(command));
  return m;
}

}  // namespace

const Error ErrValNil = errors::New400Response(130010020, "原始值为空");

std::string NewRequestID() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

Result<std::string> StreamRequests::GrpcSchema(const Context& ctx, const std::string& projectId,
                                               const std::string& driverId) const {
  Result<model::ServicePtr> e = reg_.GetService(projectId, driverId);
  if (e.err) return e.err;
  Result<json::Value> r = roundTrip<StreamKind::kSchema>(ctx, e.value(), pb::SchemaRequest(), Family::kSchema);
  if (r.err) return r.err;
  if (!r.value().is_string()) return errors::Plain("返回数据格式非字符串");
  return r.value().get<std::string>();
}

Error StreamRequests::GrpcStart(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                                std::string config) const {
  pb::StartRequest m;
  m.set_config(std::move(config));
  return byId<StreamKind::kStart>(reg_, ctx, projectId, serviceId, std::move(m)).err;
}

Error PendingStart::Wait(const Context& ctx) { return awaitReply<StreamKind::kStart>(ctx, *slot_, Family::kCoded).err; }

Result<std::unique_ptr<PendingStart>> StreamRequests::SendStart(const std::string& projectId,
                                                                const std::string& serviceId,
                                                                std::string config) const {
  Result<model::ServicePtr> e = reg_.GetServiceInProject(projectId, serviceId);
  if (e.err) return e.err;
  model::StreamPtr<StreamKind::kStart> stream = e.value()->GetStartStreamServer();
  if (!stream) return streamMissing(Family::kCoded);
  std::string id = NewRequestID();
  auto slot = e.value()->GetStartRequest().Add(id, stream.get());
  auto pending = std::make_unique<PendingStart>(e.value(), id, std::move(slot));
  pb::StartRequest m;
  m.set_request(id);
  m.set_config(std::move(config));
  if (Error err = stream->Send(std::move(m))) return sendFailed(Family::kCoded, err);
  return pending;
}

Result<json::Value> StreamRequests::GrpcRun(const Context& ctx, const std::string& projectId,
                                            const std::string& serviceId, const std::string& tableId,
                                            const std::string& id, const std::string& serialNo,
                                            std::string command) const {
  return byId<StreamKind::kRun>(reg_, ctx, projectId, serviceId, runRequest(tableId, id, serialNo, std::move(command)));
}

Result<json::Value> StreamRequests::GrpcWriteTag(const Context& ctx, const std::string& projectId,
                                                 const std::string& serviceId, const std::string& tableId,
                                                 const std::string& id, const std::string& serialNo,
                                                 std::string command) const {
  return byId<StreamKind::kWriteTag>(reg_, ctx, projectId, serviceId,
                                     runRequest(tableId, id, serialNo, std::move(command)));
}

Result<json::Value> StreamRequests::GrpcBatchRun(const Context& ctx, const std::string& projectId,
                                                 const std::string& serviceId, const std::string& tableId,
                                                 const std::vector<std::string>& ids, const std::string& serialNo,
                                                 std::string command) const {
  pb::BatchRunRequest m;
  m.set_tableid(tableId);
  for (const auto& id : ids) m.add_id(id);
  m.set_serialno(serialNo);
  m.set_command(std::move(command));
  return byId<StreamKind::kBatchRun>(reg_, ctx, projectId, serviceId, std::move(m));
}

Result<json::Value> StreamRequests::GrpcDebug(const Context& ctx, const std::string& projectId,
                                              const std::string& serviceId, std::string data) const {
  pb::Debug m;
  m.set_data(std::move(data));
  return byId<StreamKind::kDebug>(reg_, ctx, projectId, serviceId, std::move(m));
}

}  // namespace dms::bll
