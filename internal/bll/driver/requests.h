// Requests to connected driver instances over their streams: one request id, one slot, one message, one reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/driver/done.h"
#include "internal/bll/driver/request_parts.h"
#include "internal/model/registry/registry.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::bll {

namespace pb = ::driver;

// The largest request message a stream sends unless told otherwise (the service's default gRPC limit).
inline constexpr std::size_t kDefaultSendLimit = std::size_t{16} << 20;

// A start request that has gone down its stream and waits for the instance's answer; its slot is removed when
// this is destroyed.
class PendingStart {
 public:
  PendingStart(model::ServicePtr entry, std::string id, std::shared_ptr<model::StartRequest::Slot> slot)
      : entry_(std::move(entry)), id_(std::move(id)), slot_(std::move(slot)) {}
  ~PendingStart() { entry_->GetStartRequest().Delete(id_); }
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
  // Waits for the answer under `ctx` without a thread: `done` runs once, from the thread that brings the answer,
  // ends `ctx` or ends the stream, with the same errors as the other requests to an instance. This object must
  // outlive the call back.
  void Await(const Context& ctx, ErrDone done);

 private:
  model::ServicePtr entry_;
  std::string id_;
  std::shared_ptr<model::StartRequest::Slot> slot_;
};

// The six request operations over the registry `reg`. The only limit on a wait is the caller's context and the
// life of the stream the request went down: when that stream or its entry ends, the wait fails at once. A request
// whose message exceeds the streams' send limit is refused before it is sent (codes::kSendFailed), so it never reaches
// the stream, whose transport would end it whole.
//
// Each operation answers later (the last argument, see done.h; the start request through its PendingStart): it
// holds no thread while the driver works, and calls back from the thread that brought the reply, the end of the context
// or the end of the stream; the callback must not block.
class StreamRequests {
 public:
  // `sendLimit`: the largest message the service's streams send (its gRPC send limit).
  explicit StreamRequests(model::DriverService& reg, std::size_t sendLimit = kDefaultSendLimit)
      : reg_(reg), limit_(sendLimit) {}

  std::size_t SendLimit() const { return limit_; }

  // Plain errors ("服务为空", "请求错误, %s", "请求超时", "序列化返回值错误, %s", the driver's text,
  // "返回数据格式非字符串"); an unknown project and driver type gives codes::kServiceNotFound.
  void GrpcSchema(const Context& ctx, const std::string& projectId, const std::string& driverId,
                  Done<std::string> done) const;
  // The operations below address an instance of `projectId`: an instance of that id connected in another project
  // is not found (codes::kServiceNotFound).
  //
  // The start request: sent here, its answer awaited on the PendingStart, so that many pushes can be in flight
  // without a task each.
  [[nodiscard]] Result<std::unique_ptr<PendingStart>> SendStart(const std::string& projectId,
                                                                const std::string& serviceId, std::string config) const;
  void GrpcRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
               const std::string& tableId, const std::string& id, const std::string& serialNo, std::string command,
               Done<json::Value> done) const;
  void GrpcWriteTag(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                    const std::string& tableId, const std::string& id, const std::string& serialNo, std::string command,
                    Done<json::Value> done) const;
  void GrpcBatchRun(const Context& ctx, const std::string& projectId, const std::string& serviceId,
                    const std::string& tableId, const std::vector<std::string>& ids, const std::string& serialNo,
                    std::string command, Done<json::Value> done) const;
  void GrpcDebug(const Context& ctx, const std::string& projectId, const std::string& serviceId, std::string data,
                 Done<json::Value> done) const;

 private:
  model::DriverService& reg_;
  const std::size_t limit_;
};

}  // namespace dms::bll
