// What the business objects need from the stores, the platform, the operation backend and the flow triggers:
// small interfaces, so each object can be built by hand over fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/bll/task_runner.h"
#include "internal/model/entity/entity.h"
#include "internal/model/entity/operation.h"
#include "internal/model/model/stores.h"
#include "service/context/context.h"
#include "service/entitys/driver_event.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/sqlstore/query_option.h"

namespace dms::bll {

// The stores' interfaces, as the stores declare them.
template <class Row>
using RowStore = model::RowStore<Row>;
using model::EventStore;
using model::InstanceStore;
using model::InstructLogStore;
using model::InstructStore;

// The platform reads of the business objects.
class Platform : public model::UserQuerier {
 public:
  [[nodiscard]] virtual Error GetTableSchema(const Context& ctx, const std::string& project, const std::string& id,
                                             entitys::TableSchema& out) = 0;
  // One record of a table, whole.
  [[nodiscard]] virtual Error GetTableData(const Context& ctx, const std::string& project, const std::string& table,
                                           const std::string& id, json::Value& out) = 0;
  // Records of a table (a list of objects), by the data service's table query and by its table-id query.
  [[nodiscard]] virtual Error QueryTableData(const Context& ctx, const std::string& project, const std::string& table,
                                             const sqlstore::QueryOption& query, json::Value& out) = 0;
  [[nodiscard]] virtual Error QueryTableDataByTableId(const Context& ctx, const std::string& project,
                                                      const std::string& table, const sqlstore::QueryOption& query,
                                                      json::Value& out) = 0;
  [[nodiscard]] virtual Error GetUser(const Context& ctx, const std::string& project, const std::string& id,
                                      entitys::UserSchema& out) = 0;
};

// The operation backend's container calls, used by the instance list and delete.
class Containers {
 public:
  virtual ~Containers() = default;
  [[nodiscard]] virtual Result<entity::ServiceInfo> ServiceList(const Context& ctx) = 0;
  [[nodiscard]] virtual Error RemoveContainer(const Context& ctx, const std::string& name) = 0;
};

// The operation backend's driver packages, as the REST handlers of driver operations use them.
class DriverPackages {
 public:
  virtual ~DriverPackages() = default;
  // The package list of a project: its length and the packages.
  [[nodiscard]] virtual Result<std::pair<int64_t, std::vector<entity::DriverInfo>>> Query(
      const Context& ctx, const std::string& project) = 0;
  [[nodiscard]] virtual Result<entity::InstallInfo> GetInstallInfo(const Context& ctx, const std::string& id) = 0;
  // The install id.
  [[nodiscard]] virtual Result<std::string> Install(const Context& ctx, const entity::DriverInstallParam& param) = 0;
};

// Starts the flows that wait for a driver event.
class EventTrigger {
 public:
  virtual ~EventTrigger() = default;
  [[nodiscard]] virtual Error TriggerExecDriverEvent(const Context& ctx, const std::string& project,
                                                     const entitys::DriverEvent& event) = 0;
};

}  // namespace dms::bll
