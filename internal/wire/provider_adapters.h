// The provider's ports over the driver object, the business objects, the instance store and the platform API client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/api/status.h"
#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "internal/bll/driver/driver.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/grpc/provider/ports.h"
#include "internal/model/model/stores.h"

namespace dms::internal::wire {

class BllEventHandler : public provider::EventHandler {
 public:
  explicit BllEventHandler(bll::DriverEvent& b) : b_(b) {}
  Error Handler(const Context& ctx, const std::string& projectId, const entitys::DriverEvent& event) override {
    Error err = b_.Handler(ctx, projectId, event);
    // A busy server to the driver, which sends the event again.
    if (errors::Is(err, bll::ErrEventTasksFull)) {
      return apiclient::api::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
    }
    return err;
  }

 private:
  bll::DriverEvent& b_;
};

class BllCommandLogHandler : public provider::CommandLogHandler {
 public:
  explicit BllCommandLogHandler(bll::DriverInstructLog& b) : b_(b) {}
  Error Handler(const Context& ctx, const std::string& projectId, const entity::Log& log) override {
    return b_.Handler(ctx, projectId, log);
  }

 private:
  bll::DriverInstructLog& b_;
};

// The record update goes to the data service as it came; its answer goes back to the driver.
class PlatformTableDataUpdater : public provider::TableDataUpdater {
 public:
  explicit PlatformTableDataUpdater(apiclient::Client& c) : c_(c) {}
  Result<json::Value> UpdateTableData(const Context& ctx, const std::string& projectId,
                                      const entity::DriverTableData& update) override {
    json::Value answer;
    if (Error err = apiclient::UpdateTableData(c_, ctx, projectId, update.TableID, update.ID, update.Data, answer)) {
      return err;
    }
    return answer;
  }

 private:
  apiclient::Client& c_;
};

// The row check of stream set-up over the instance store.
class StoreInstanceReader : public provider::InstanceReader {
 public:
  explicit StoreInstanceReader(model::InstanceStore& store) : store_(store) {}
  Result<std::optional<provider::InstanceRow>> GetInstance(const Context& ctx, const std::string& projectId,
                                                           const std::string& id) override {
    Result<entity::DriverInstance> r = store_.Get(ctx, projectId, id);
    if (r.err) return r.err;
    if (r.value().ID.empty()) return std::optional<provider::InstanceRow>();  // no such row
    return std::optional<provider::InstanceRow>(provider::InstanceRow{r.value().DriverType, r.value().GroupId});
  }

 private:
  model::InstanceStore& store_;
};

// Background reloads through the driver object.
class DriverReloader : public provider::GroupReloader {
 public:
  explicit DriverReloader(bll::Driver& d) : d_(d) {}
  void ReloadInBackground(const std::string& projectId, const std::string& groupId, const std::string& serviceId,
                          bool left, std::function<void(Error)> done) override {
    d_.ReloadInBackground(projectId, groupId, std::move(done), serviceId, left);
  }

 private:
  bll::Driver& d_;
};

// The routes of events and record updates, as the driver object's group reloads left them.
class DriverRoutes : public provider::TableRoutes {
 public:
  explicit DriverRoutes(const bll::Driver& d) : d_(d) {}
  std::vector<std::string> Servers(const std::string& projectId, const std::string& tableId) const override {
    return d_.Servers(projectId, tableId);
  }

 private:
  const bll::Driver& d_;
};

}  // namespace dms::internal::wire
