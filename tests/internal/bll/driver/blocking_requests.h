// The driver requests waiting on the calling thread, for tests: each starts the operation of bll::StreamRequests
// that answers later and waits for its answer. The service itself never holds a thread for a driver.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/driver/done.h"
#include "internal/bll/driver/requests.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::testing {

inline Result<std::string> GrpcSchema(const bll::StreamRequests& r, const Context& ctx, const std::string& projectId,
                                      const std::string& driverId) {
  return bll::Wait<std::string>(
      [&](bll::Done<std::string> d) { r.GrpcSchema(ctx, projectId, driverId, std::move(d)); });
}

// The push of a configuration: sent, then its answer awaited.
inline Error GrpcStart(const bll::StreamRequests& r, const Context& ctx, const std::string& projectId,
                       const std::string& serviceId, std::string config) {
  Result<std::unique_ptr<bll::PendingStart>> pending = r.SendStart(projectId, serviceId, std::move(config));
  if (pending.err) return pending.err;
  // The pending start outlives its answer: the wait returns only once it has called back.
  return bll::WaitError([&](bll::ErrDone d) { pending.value()->Await(ctx, std::move(d)); });
}

inline Result<json::Value> GrpcRun(const bll::StreamRequests& r, const Context& ctx, const std::string& projectId,
                                   const std::string& serviceId, const std::string& tableId, const std::string& id,
                                   const std::string& serialNo, std::string command) {
  return bll::Wait<json::Value>([&](bll::Done<json::Value> d) {
    r.GrpcRun(ctx, projectId, serviceId, tableId, id, serialNo, std::move(command), std::move(d));
  });
}

inline Result<json::Value> GrpcWriteTag(const bll::StreamRequests& r, const Context& ctx, const std::string& projectId,
                                        const std::string& serviceId, const std::string& tableId, const std::string& id,
                                        const std::string& serialNo, std::string command) {
  return bll::Wait<json::Value>([&](bll::Done<json::Value> d) {
    r.GrpcWriteTag(ctx, projectId, serviceId, tableId, id, serialNo, std::move(command), std::move(d));
  });
}

inline Result<json::Value> GrpcBatchRun(const bll::StreamRequests& r, const Context& ctx, const std::string& projectId,
                                        const std::string& serviceId, const std::string& tableId,
                                        const std::vector<std::string>& ids, const std::string& serialNo,
                                        std::string command) {
  return bll::Wait<json::Value>([&](bll::Done<json::Value> d) {
    r.GrpcBatchRun(ctx, projectId, serviceId, tableId, ids, serialNo, std::move(command), std::move(d));
  });
}

inline Result<json::Value> GrpcDebug(const bll::StreamRequests& r, const Context& ctx, const std::string& projectId,
                                     const std::string& serviceId, std::string data) {
  return bll::Wait<json::Value>(
      [&](bll::Done<json::Value> d) { r.GrpcDebug(ctx, projectId, serviceId, std::move(data), std::move(d)); });
}

}  // namespace dms::testing
