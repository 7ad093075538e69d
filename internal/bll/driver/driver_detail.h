// Inner steps of the driver object, for the automatic reload and the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/bll/driver/done.h"
#include "internal/bll/driver/driver.h"

namespace dms::bll::detail {

// The steps a group reload is made of, on a given driver object; none takes the group's turn.
struct DriverSteps {
  // The group's tables without their disabled and switched-off records; codes::kGroupTablesFailed around a failed
  // read.
  [[nodiscard]] static Result<std::vector<TableSchema>> Query(Driver& d, const Context& ctx,
                                                              const std::string& projectId,
                                                              const std::string& driverType,
                                                              const std::string& groupId) {
    return d.query(ctx, projectId, driverType, groupId);
  }
  // Shares `tables` out over the connected instances among `rows` by the group's distribution and pushes them.
  [[nodiscard]] static Error Reload(Driver& d, const Context& ctx, const std::string& projectId,
                                    const std::vector<entity::DriverInstanceSchema>& rows,
                                    const entitys::Object& device, const std::vector<TableSchema>& tables) {
    return d.reload(ctx, projectId, rows, device, tables);
  }
  static void Reload(Driver& d, const Context& ctx, const std::string& projectId,
                     const std::vector<entity::DriverInstanceSchema>& rows, const entitys::Object& device,
                     const std::vector<TableSchema>& tables, ErrDone done) {
    d.reload(ctx, projectId, rows, device, tables, std::move(done));
  }
  // An even share of the tables over `running`, recording each table's route.
  static Assignment LoadBalance(Driver& d, const std::string& projectId,
                                const std::vector<entity::DriverInstanceSchema>& running, const entitys::Object& device,
                                const std::vector<TableSchema>& tables) {
    return d.loadBalance(projectId, running, device, tables);
  }
  // Every table to every instance ("all"), recording each table's route.
  static Assignment All(Driver& d, const std::string& projectId,
                        const std::vector<entity::DriverInstanceSchema>& running, const entitys::Object& device,
                        const std::vector<TableSchema>& tables) {
    return d.all(projectId, running, device, tables);
  }
  // Pushes to the instances of `projectId` named by the assignment.
  [[nodiscard]] static Error ReloadData(Driver& d, const Context& ctx, const std::string& projectId,
                                        const Assignment& assignment) {
    return d.reloadData(ctx, projectId, assignment);
  }
  static void ReloadData(Driver& d, const Context& ctx, const std::string& projectId, const Assignment& assignment,
                         ErrDone done) {
    d.reloadData(ctx, projectId, assignment, std::move(done));
  }
};

}  // namespace dms::bll::detail
