// What the driver object exchanges with the rest of the service, without the object itself: the records a reload
// reads and pushes, the ports it reads the group through, and its options. Code that only implements a port or
// handles the records includes this instead of driver.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/bll/driver/done.h"
#include "internal/model/entity/entity.h"
#include "internal/model/registry/driver_list.h"
#include "service/context/context.h"
#include "service/entitys/types.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::bll {

// A device part: the driver settings of a table or a record. Every key is always written.
struct DeviceSchema {
  std::string Driver;
  std::string GroupId;
  entitys::Object Settings;
  entitys::List<entitys::Object> Tags;
  entitys::List<entitys::Object> Commands;
  entitys::List<entitys::Object> Events;
  static constexpr auto Fields() {
    using T = DeviceSchema;
    return std::make_tuple(json::Field("Driver", "driver", &T::Driver), json::Field("GroupId", "groupId", &T::GroupId),
                           json::Field("Settings", "settings", &T::Settings), json::Field("Tags", "tags", &T::Tags),
                           json::Field("Commands", "commands", &T::Commands),
                           json::Field("Events", "events", &T::Events));
  }
};

// A record (device) of a table as drivers get it.
struct TableDataSchema {
  std::string ID;
  std::string Name;
  DeviceSchema Device;
  bool Disable = false;
  bool Off = false;
  static constexpr auto Fields() {
    using T = TableDataSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID), json::Field("Name", "name", &T::Name),
                           json::Field("Device", "device", &T::Device), json::Field("Disable", "disable", &T::Disable),
                           json::Field("Off", "off", &T::Off));
  }
};

struct TableSchema {
  std::string ID;
  DeviceSchema Device;
  std::vector<TableDataSchema> Devices;
  static constexpr auto Fields() {
    using T = TableSchema;
    return std::make_tuple(json::Field("ID", "id", &T::ID), json::Field("Device", "device", &T::Device),
                           json::Field("Devices", "devices", &T::Devices));
  }
};

// The configuration pushed to one instance in StartRequest.config.
struct DriverInstanceConfig {
  std::string ID;
  std::string Name;
  std::string DriverType;
  entitys::Object Device;
  std::vector<TableSchema> Tables;  // [] when it has none
  static constexpr auto Fields() {
    using T = DriverInstanceConfig;
    return std::make_tuple(json::Field("ID", "id", &T::ID), json::Field("Name", "name", &T::Name),
                           json::Field("DriverType", "driverType", &T::DriverType),
                           json::Field("Device", "device", &T::Device), json::Field("Tables", "tables", &T::Tables));
  }
};

// Service id to the configuration it gets, in the order instances were assigned.
using Assignment = std::vector<std::pair<std::string, DriverInstanceConfig>>;

// What the driver object needs of the instance rows.
class InstanceQuerier {
 public:
  virtual ~InstanceQuerier() = default;
  // Every row of the group in store order; none is codes::kInstanceNotFound.
  [[nodiscard]] virtual Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context& ctx,
                                                                                        const std::string& projectId,
                                                                                        const std::string& groupId) = 0;
  // The rows whose run mode is not "node"; none is codes::kInstanceNotFound.
  [[nodiscard]] virtual Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const Context& ctx, const std::string& projectId, const std::string& groupId) = 0;
};

// The platform's tables of a driver type and group, each with its records.
class TableQuerier {
 public:
  virtual ~TableQuerier() = default;
  [[nodiscard]] virtual Result<std::vector<TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(
      const Context& ctx, const std::string& projectId, const std::string& driverType, const std::string& groupId) = 0;
};

class Driver;

// Arms a group's automatic-reload job from its rows and tables; the job reloads the group through `driver`.
class AutoReloader {
 public:
  virtual ~AutoReloader() = default;
  [[nodiscard]] virtual Error AutoReload(const Context& ctx, Driver& driver, const std::string& projectId,
                                         const std::string& groupId,
                                         const std::vector<entity::DriverInstanceSchema>& rows,
                                         const std::vector<TableSchema>& tables) = 0;
};

// What the REST handlers of driver operations ask of the driver object. Each request answers later (done.h): no
// thread waits for a driver or for the group's turn.
class DriverCalls {
 public:
  virtual ~DriverCalls() = default;
  // The drivers connected to the project.
  virtual std::vector<entity::Driver> FindDrivers(const std::string& projectId) const = 0;
  // A connected instance's configuration schema of the driver type.
  virtual void Schema(const Context& ctx, const std::string& projectId, const std::string& driverId,
                      Done<std::string> done) const = 0;
  // The debug request, to the group's instance.
  virtual void Debug(const Context& ctx, const std::string& projectId, const std::string& groupId, std::string data,
                     Done<json::Value> done) const = 0;
  // Reloads the group and pushes its connected instances their shares.
  virtual void Reload(const Context& ctx, const std::string& loc, const std::string& projectId,
                      const std::string& groupId, ErrDone done) = 0;
};

struct DriverOptions {
  std::chrono::seconds ReloadTimeout{60};         // bound of a background reload (Service.Timeout)
  std::size_t SendLimit = std::size_t{16} << 20;  // the largest message the streams send (the gRPC send limit)
};

}  // namespace dms::bll
