// The driver object's ports over the instance business object and the platform API client.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "internal/bll/driver/driver_ports.h"
#include "internal/bll/driver_instance.h"

namespace dms::internal::wire {

// Lets the driver object read its instances and device tables through two abstract interfaces.
// Both adapters borrow what they call, so the instance business object and the API client must
// outlive them. The wiring hands both to bll::Driver, and the instance querier also to the
// automatic reload jobs, so reloads of either kind read instances the same way.
class BaseInstanceQuerier : public bll::InstanceQuerier {
 public:
  explicit BaseInstanceQuerier(bll::DriverInstanceBase& base) : base_(base) {}
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context& ctx, const std::string& projectId,
                                                                  const std::string& groupId) override {
    return base_.QueryInstance(ctx, projectId, groupId);
  }
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(const Context& ctx,
                                                                              const std::string& projectId,
                                                                              const std::string& groupId) override {
    return base_.QueryOneOrClusterInstance(ctx, projectId, groupId);
  }

 private:
  bll::DriverInstanceBase& base_;
};

// Turns the client's call, which fills an out parameter and returns an Error, into a single
// Result.
class PlatformTableQuerier : public bll::TableQuerier {
 public:
  explicit PlatformTableQuerier(apiclient::Client& c) : c_(c) {}
  Result<std::vector<bll::TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx,
                                                                               const std::string& projectId,
                                                                               const std::string& driverType,
                                                                               const std::string& groupId) override {
    std::vector<bll::TableSchema> tables;
    // On an error the local list is dropped, whatever it holds by then. An empty list without an
    // error is passed on as a success.
    if (Error err =
            apiclient::QueryTableSchemaDeviceByDriverAndGroup(c_, ctx, projectId, driverType, groupId, tables)) {
      return err;
    }
    return tables;
  }

 private:
  apiclient::Client& c_;
};

}  // namespace dms::internal::wire
