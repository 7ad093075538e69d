/*
 * Sends one protobuf request to a connected driver instance over its stream and turns the reply,
 * or the failure, into one callback. Run, write-tag, batch and debug requests go through byId to
 * roundTrip, which lets send register a reply slot and write the message, then waits on the slot
 * and passes the answer to readReply. The start request uses send alone and leaves the waiting to
 * PendingStart. The correlator of the registry entry joins both halves: send adds the request id,
 * and whoever waits deletes it. A Family value travels along so that the same steps can report
 * plain errors for schemas and coded ones otherwise.
 */
#include "internal/bll/driver/requests.h"

#include <uuid/uuid.h>

#include <cstddef>
#include <utility>

#include "driver/driver.pb.h"
#include "internal/codes/codes.h"

namespace dms::bll {
namespace {

using model::StreamKind;

// Which of the two error families an operation reports in.
enum class Family { kCoded, kSchema };

Error streamMissing(Family f) {
  return f == Family::kSchema ? errors::Plain("服务为空") : errors::New400Response(codes::kStreamMissing, "服务为空");
}
// tooLarge reports through here as well, so an oversized message and a failed write reach the
// caller under the same code.
Error sendFailed(Family f, const Error& cause) {
  if (f == Family::kSchema) return errors::Plain(errors::Sprintf("请求错误, %s", cause.Text()));
  return codes::WrapEmptyData(cause, codes::kSendFailed);
}
// Stands for every end of a wait other than a reply, so a stream that closes while the request is
// pending is reported with this text too.
Error timedOut(Family f) {
  return f == Family::kSchema ? errors::Plain("请求超时")
                              : errors::New400Response(codes::kReplyTimeout, "发送grpc请求响应超时");
}
// For a reply that arrived but could not be decoded; a well-formed reply in which the driver
// reports a failure goes to driverFailed.
Error decodeFailed(Family f, const Error& cause) {
  if (f == Family::kSchema) return errors::Plain(errors::Sprintf("序列化返回值错误, %s", cause.Text()));
  return codes::WrapEmptyData(cause, codes::kReplyDecode);
}
// The driver's text is taken literally, never as a format.
Error driverFailed(Family f, const std::string& text) {
  if (f == Family::kSchema) return errors::Plain(text);
  return errors::NewResponseText(400, codes::kDriverError, errors::EmptyData(), text);
}

// Debug replies carry their bytes in `data`, the other kinds in `message`. This plain overload
// wins over the template for pb::Debug, so readReply can use one name for all kinds. Both return a
// reference into the reply, which must outlive its use.
const std::string& replyBytes(const pb::Debug& m) { return m.data(); }
template <class M>
const std::string& replyBytes(const M& m) {
  return m.message();
}

// Reads the driver result of `reply`: the result value on code 200.
template <StreamKind K>
Result<json::Value> readReply(const model::ReplyOf<K>& reply, Family f) {
  Result<grpcResult> r = apiclient::driver::DecodeDriverResult(replyBytes(reply));
  if (r.err) return decodeFailed(f, r.err);
  if (!r.value().Succeeded()) return driverFailed(f, r.value().Error);
  return std::move(r.value().Result);
}

// A message the transport would refuse, and end the stream with, is refused here instead.
Error tooLarge(Family f, std::size_t size, std::size_t limit) {
  return sendFailed(f, errors::Plain(errors::Sprintf("请求数据过大: 编码后%d字节, 超过发送上限%d字节",
                                                     static_cast<int64_t>(size), static_cast<int64_t>(limit))));
}

// A request on its way down `entry`'s stream of kind K: its slot is registered and the message sent.
template <StreamKind K>
struct Sent {
  // Whoever receives this owes the correlator a Delete of the id: roundTrip does it in its
  // callback, PendingStart in its destructor.
  std::string id;
  std::shared_ptr<model::ReplySlot<model::ReplyOf<K>>> slot;
};

// Steps 2 to 6 of every request on `entry`'s stream of kind K: the stream, the id, the slot, the send. On failure
// nothing stays registered.
template <StreamKind K>
Result<Sent<K>> send(const model::ServicePtr& entry, model::RequestOf<K> msg, Family f, std::size_t limit) {
  // An entry can exist without a stream of this kind. Checking before the slot is added means this
  // exit has nothing to undo.
  model::StreamPtr<K> stream = entry->Get<K>();
  if (!stream) return streamMissing(f);
  std::string id = NewRequestID();
  // The id goes in before the size is measured, because its 36 characters count toward the encoded
  // message.
  msg.set_request(id);
  // A message of exactly the limit passes: with the default 16 << 20, 16777216 bytes are sent and
  // 16777217 are refused.
  if (const std::size_t size = msg.ByteSizeLong(); size > limit) return tooLarge(f, size, limit);
  auto& correlator = entry->Correlator<K>();
  // The slot must exist before the send, since the reply can arrive on another thread before Send
  // returns and would then find no one waiting.
  auto slot = correlator.Add(id, stream.get());
  if (Error err = stream->Send(std::move(msg))) {
    correlator.Delete(id);
    return sendFailed(f, err);
  }
  return Sent<K>{std::move(id), std::move(slot)};
}

// The whole request, holding no thread while it waits: `done` runs once with the outcome. The callback keeps the
// entry, and with it the correlator, until it has run; it forgets the id before it reports.
template <StreamKind K>
void roundTrip(const Context& ctx, const model::ServicePtr& entry, model::RequestOf<K> msg, Family f, std::size_t limit,
               Done<json::Value> done) {
  // `ctx` bounds only the wait, not the send. If the send fails, `done` runs right here on the
  // caller's thread, before roundTrip returns.
  Result<Sent<K>> sent = send<K>(entry, std::move(msg), f, limit);
  if (sent.err) return done(sent.err);
  auto slot = sent.value().slot;
  slot->Await(ctx, [entry, id = std::move(sent.value().id), f, done = std::move(done)](model::WaitEnd how,
                                                                                       model::ReplyOf<K> reply) {
    entry->Correlator<K>().Delete(id);
    if (how != model::WaitEnd::kReply) return done(timedOut(f));
    done(readReply<K>(reply, f));
  });
}

// The lookup error goes to `done` unchanged. GrpcSchema does not come this way, because it finds
// its instance by driver type and reports in the other family.
template <StreamKind K>
void byId(const model::DriverService& reg, const Context& ctx, const std::string& projectId,
          const std::string& serviceId, model::RequestOf<K> msg, std::size_t limit, Done<json::Value> done) {
  Result<model::ServicePtr> e = reg.GetServiceInProject(projectId, serviceId);
  if (e.err) return done(e.err);
  roundTrip<K>(ctx, e.value(), std::move(msg), Family::kCoded, limit, std::move(done));
}

// The schema text of a reply, which must be a text.
Result<std::string> schemaText(Result<json::Value> r) {
  if (r.err) return r.err;
  // A result that is not a string is refused rather than serialised: "abc" yields abc without
  // quotes, while {"a":1} or null ends in this error.
  if (!r.value().is_string()) return errors::Plain("返回数据格式非字符串");
  return r.value().get<std::string>();
}

// The ids keep their order and duplicates; an empty list gives a message without ids.
pb::BatchRunRequest batchRequest(const std::string& tableId, const std::vector<std::string>& ids,
                                 const std::string& serialNo, std::string command) {
  pb::BatchRunRequest m;
  m.set_tableid(tableId);
  for (const auto& id : ids) m.add_id(id);
  m.set_serialno(serialNo);
  m.set_command(std::move(command));
  return m;
}

pb::Debug debugRequest(std::string data) {
  pb::Debug m;
  m.set_data(std::move(data));
  return m;
}

// Serves both GrpcRun and GrpcWriteTag; the stream it is sent on tells the two apart.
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

const Error ErrValNil = errors::New400Response(codes::kValNil, "原始值为空");

std::string NewRequestID() {
  uuid_t u;
  uuid_generate_random(u);
  // 32 hex digits, 4 hyphens and the terminating zero make 37; the returned string leaves the zero
  // out.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

void StreamRequests::GrpcSchema(const Context& ctx, const std::string& projectId, const std::string& driverId,
                                Done<std::string> done) const {
  Result<model::ServicePtr> e = reg_.GetService(projectId, driverId);
  if (e.err) return done(e.err);
  // The request is passed empty because send fills in the id, its only content. The lambda narrows
  // the JSON result to the text the caller expects.
  roundTrip<StreamKind::kSchema>(ctx, e.value(), pb::SchemaRequest(), Family::kSchema, SendLimit(),
                                 [done = std::move(done)](Result<json::Value> r) { done(schemaText(std::move(r))); });
}

// Unlike in roundTrip, the callback does not delete the id; the destructor does, so destroying the
// object early would drop the slot while the answer is still due.
void PendingStart::Await(const Context& ctx, ErrDone done) {
  slot_->Await(ctx, [done = std::move(done)](model::WaitEnd how, model::ReplyOf<StreamKind::kStart> reply) {
    if (how != model::WaitEnd::kReply) return done(timedOut(Family::kCoded));
    // Only success or failure matters for a start, so the result value is dropped.
    done(readReply<StreamKind::kStart>(reply, Family::kCoded).err);
  });
}

Result<std::unique_ptr<PendingStart>> StreamRequests::SendStart(const std::string& projectId,
                                                                const std::string& serviceId,
                                                                std::string config) const {
  Result<model::ServicePtr> e = reg_.GetServiceInProject(projectId, serviceId);
  if (e.err) return e.err;
  pb::StartRequest m;
  m.set_config(std::move(config));
  Result<Sent<StreamKind::kStart>> sent =
      send<StreamKind::kStart>(e.value(), std::move(m), Family::kCoded, SendLimit());
  if (sent.err) return sent.err;
  // The entry goes along so that the correlator still exists when the destructor deletes the id.
  return std::make_unique<PendingStart>(e.value(), std::move(sent.value().id), std::move(sent.value().slot));
}

void StreamRequests::GrpcRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                             const std::string& tableId, const std::string& id, const std::string& serialNo,
                             std::string command, Done<json::Value> done) const {
  byId<StreamKind::kRun>(reg_, ctx, projectId, serviceId, runRequest(tableId, id, serialNo, std::move(command)),
                         SendLimit(), std::move(done));
}

void StreamRequests::GrpcWriteTag(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                                  const std::string& tableId, const std::string& id, const std::string& serialNo,
                                  std::string command, Done<json::Value> done) const {
  byId<StreamKind::kWriteTag>(reg_, ctx, projectId, serviceId, runRequest(tableId, id, serialNo, std::move(command)),
                              SendLimit(), std::move(done));
}

// The batch is one message with one reply, so `done` runs once for all of `ids` and the send limit
// applies to them together.
void StreamRequests::GrpcBatchRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                                  const std::string& tableId, const std::vector<std::string>& ids,
                                  const std::string& serialNo, std::string command, Done<json::Value> done) const {
  byId<StreamKind::kBatchRun>(reg_, ctx, projectId, serviceId, batchRequest(tableId, ids, serialNo, std::move(command)),
                              SendLimit(), std::move(done));
}

void StreamRequests::GrpcDebug(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                               std::string data, Done<json::Value> done) const {
  byId<StreamKind::kDebug>(reg_, ctx, projectId, serviceId, debugRequest(std::move(data)), SendLimit(),
                           std::move(done));
}

}  // namespace dms::bll
