// What the driver-facing provider needs of the rest of the service: the instance rows, the stores of events and
// command logs, the platform's record updates, the group reloads and the table routes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/entity/command.h"
#include "service/context/context.h"
#include "service/entitys/driver_event.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::internal::provider {

// What the provider needs of the instance rows: driver type and group of (project, instance id), or nullopt.
struct InstanceRow {
  std::string DriverType;
  std::string GroupId;
};
class InstanceReader {
 public:
  virtual ~InstanceReader() = default;
  [[nodiscard]] virtual Result<std::optional<InstanceRow>> GetInstance(const Context& ctx, const std::string& projectId,
                                                                       const std::string& id) = 0;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Stores the event; its flows may run after the call has returned.
  [[nodiscard]] virtual Error Handler(const Context& ctx, const std::string& projectId,
                                      const entitys::DriverEvent& event) = 0;
};

class CommandLogHandler {
 public:
  virtual ~CommandLogHandler() = default;
  [[nodiscard]] virtual Error Handler(const Context& ctx, const std::string& projectId, const entity::Log& log) = 0;
};

class TableDataUpdater {
 public:
  virtual ~TableDataUpdater() = default;
  // The platform's answer to the update.
  [[nodiscard]] virtual Result<json::Value> UpdateTableData(const Context& ctx, const std::string& projectId,
                                                            const entity::DriverTableData& update) = 0;
};

class GroupReloader {
 public:
  virtual ~GroupReloader() = default;
  // Reloads the group of the start stream of `serviceId` in the background ("grpc" origin), after the stream
  // attached or, with `left`, ended; `done` gets the outcome.
  virtual void ReloadInBackground(const std::string& projectId, const std::string& groupId,
                                  const std::string& serviceId, bool left, std::function<void(Error)> done) = 0;
};

// The instances that serve a table, as the group reloads distributed it.
class TableRoutes {
 public:
  virtual ~TableRoutes() = default;
  virtual std::vector<std::string> Servers(const std::string& projectId, const std::string& tableId) const = 0;
};

}  // namespace dms::internal::provider
