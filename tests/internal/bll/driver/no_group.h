// Ports of a driver object for tests whose groups are never read: every group has no rows and no tables.
#pragma once

#include <string>
#include <vector>

#include "internal/bll/driver/driver_ports.h"

namespace dms::testing {

// Serves both querier ports from one object that keeps no state: each query succeeds with a fresh
// empty vector, so the code under test sees a lookup that worked and found nothing, not an error.
class NoGroup : public bll::InstanceQuerier, public bll::TableQuerier {
 public:
  Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context&, const std::string&,
                                                                  const std::string&) override {
    return std::vector<entity::DriverInstanceSchema>();
  }
  Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(const Context&, const std::string&,
                                                                              const std::string&) override {
    return std::vector<entity::DriverInstanceSchema>();
  }
  // The parameters stay unnamed because none of them affects the answer; a test that needs a table
  // for some group must use another querier.
  Result<std::vector<bll::TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(const Context&, const std::string&,
                                                                               const std::string&,
                                                                               const std::string&) override {
    return std::vector<bll::TableSchema>();
  }
};

}  // namespace dms::testing
