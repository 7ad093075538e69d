/*
 * Takes instance entries out of the registry, answers lookups over them and queues errors per
 * instance. A removal has two steps: under the registry lock the entry leaves the map, then, with
 * that lock released, the entry fails its requests and ends its streams. Lookups hand out shared
 * pointers, so a caller may still hold an entry that has since been removed and closed.
 */
#include "internal/model/registry/registry.h"

#include "apiclient/api/status.h"
#include "apiclient/driver/stream.h"
#include "internal/codes/codes.h"
#include "service/logger/logger.h"

namespace dms::model {
namespace {

// The slots have different types, so a fold over their indexes stands in for a loop; it goes in
// StreamKind order.
template <std::size_t... I>
void endStreams(const auto& streams, const Error& why, std::index_sequence<I...>) {
  (
      [&] {
        // A slot is empty until a stream of its kind attaches.
        if (const auto& s = std::get<I>(streams)) s->Close(why);
      }(),
      ...);
}

}  // namespace

uint64_t NextStreamMark() { return apiclient::driver::NextStreamMark(); }

// Also the status the entry's remaining streams end with: the driver then opens all six again.
Error EntryRemovedError() {
  return apiclient::api::NewStatusError(grpc::StatusCode::ABORTED, "驱动实例的连接已移除,请重新连接");
}

Error NotFoundError() { return errors::New400Response(codes::kServiceNotFound, "未找到运行的驱动服务"); }

const Error ErrOtherProject =
    apiclient::api::NewStatusError(grpc::StatusCode::ALREADY_EXISTS, "该服务id的驱动实例已在其他项目中连接");

void EndStreams(const Service::Slots& streams, const Error& why) {
  endStreams(streams, why, std::make_index_sequence<kStreamKinds>());
}

void WarnReplaced(const std::string& id, const char* kind, const std::string& oldPeer, const std::string& newPeer) {
  logger::Warnf("驱动实例[%s]的%s流被新连接替换: 原连接 %s, 新连接 %s; 同一实例id的两个驱动进程会互相替换连接", id,
                kind, oldPeer, newPeer);
}

void Service::Close() {
  Slots streams;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second call finds the flag set and does nothing.
    if (closed_) return;
    closed_ = true;
    // Copied, so that the streams can be ended with mu_ released; streams_ itself stays filled.
    streams = streams_;
  }
  // Waiters wake with kClosed before the streams end, and a slot added later comes back closed.
  std::apply([](auto&... c) { (c.Close(), ...); }, correlators_);
  endStreams(streams, EntryRemovedError(), std::make_index_sequence<kStreamKinds>());
}

bool Service::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

void DriverService::DeleteService(const std::string& id) {
  ServicePtr e;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) return;
    e = std::move(it->second);
    services_.erase(it);
    // Marked under the same lock as the erase, so Add sees both or neither. If the removal draws
    // mark 8, a stream opened at 7 is refused and one opened at 9 may make a new entry.
    removed_[id] = NextStreamMark();
  }
  // Ending a stream leads to Detach, which takes the registry lock, so that lock must be free
  // here.
  e->Close();
}

void DriverService::CloseAll() {
  std::unordered_map<std::string, ServicePtr> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set together with the swap: an Add that comes later is refused and cannot leave an entry
    // behind.
    closed_ = true;
    all.swap(services_);
  }
  // Closed with no registry lock held, as every removal is.
  for (auto& [id, e] : all) e->Close();
}

Result<ServicePtr> DriverService::GetServiceById(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = services_.find(id);
  if (it == services_.end()) return NotFoundError();
  return it->second;
}

Result<ServicePtr> DriverService::GetServiceInProject(const std::string& projectId, const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = services_.find(id);
  if (it == services_.end() || it->second->Meta.ProjectId != projectId) return NotFoundError();
  return it->second;
}

Result<ServicePtr> DriverService::GetService(const std::string& projectId, const std::string& driverType) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, e] : services_) {
    // With several matches the map's unspecified order decides which one is returned.
    if (e->Meta.ProjectId == projectId && e->Meta.DriverId == driverType) return e;
  }
  return NotFoundError();
}

std::vector<std::pair<std::string, ServicePtr>> DriverService::ServiceMap() const {
  std::lock_guard<std::mutex> l(mu_);
  return {services_.begin(), services_.end()};
}

std::vector<std::pair<std::string, ServicePtr>> DriverService::ServiceMap(const std::string& projectId) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::pair<std::string, ServicePtr>> out;
  for (const auto& [id, e] : services_) {
    if (e->Meta.ProjectId == projectId) out.emplace_back(id, e);
  }
  return out;
}

std::vector<std::string> DriverService::Services() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  out.reserve(services_.size());
  for (const auto& [id, e] : services_) out.push_back(id);
  return out;
}

std::vector<entity::Driver> DriverService::Drivers(const std::string& projectId) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<entity::Driver> out;
  for (const auto& [id, e] : services_) {
    // One item per instance, so two instances of one driver type give two items with the same Id.
    if (e->Meta.ProjectId == projectId) out.push_back({e->Meta.DriverId, e->Meta.DriverName});
  }
  return out;
}

void DriverError::Set(const std::string& projectId, const std::string& serviceId, pb::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  errors_[{projectId, serviceId}].push_back(std::move(err));
}

std::vector<pb::Error> DriverError::Get(const std::string& projectId, const std::string& serviceId) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = errors_.find({projectId, serviceId});
  if (it == errors_.end()) return {};
  // The key stays with an empty queue, so each error is handed out once.
  return std::exchange(it->second, {});
}

}  // namespace dms::model
