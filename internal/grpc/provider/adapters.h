// The provider's ports over the business objects and the platform API client.
#pragma once

#include <memory>
#include <string>

#include "apiclient/api/status.h"
#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/grpc/provider/provider.h"

namespace dms::internal::provider {

class BllEventHandler : public EventHandler {
 public:
  explicit BllEventHandler(std::shared_ptr<bll::DriverEvent> b) : b_(std::move(b)) {}
  Error Handler(const Context& ctx, const std::string& projectId, const entitys::DriverEvent& event) override {
    Error err = b_->Handler(ctx, projectId, event);
    // A busy server to the driver, which sends the event again.
    if (errors::Is(err, bll::ErrEventTasksFull)) {
      return apiclient::api::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, err.Text());
    }
    return err;
  }

 private:
  std::shared_ptr<bll::DriverEvent> b_;
};

class BllCommandLogHandler : public CommandLogHandler {
 public:
  explicit BllCommandLogHandler(std::shared_ptr<bll::DriverInstructLog> b) : b_(std::move(b)) {}
  Error Handler(const Context& ctx, const std::string& projectId, const entity::Log& log) override {
    return b_->Handler(ctx, projectId, log);
  }

 private:
  std::shared_ptr<bll::DriverInstructLog> b_;
};

// The record update goes to the data service as it came; its answer goes back to the driver.
class PlatformTableDataUpdater : public TableDataUpdater {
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

}  // namespace dms::internal::provider
