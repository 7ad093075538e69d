// Driver instances: create with validation, update, replace, one instance with its user, the list with the
// containers' states from the operation backend, delete with the container's removal, and the group queries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bll/ports.h"
#include "internal/model/entity/entity.h"

namespace dms::bll {

class DriverInstanceBase {
 public:
  // Borrows its ports, which outlive it.
  DriverInstanceBase(InstanceStore& store, Platform& platform, Containers& containers);

  // A missing id is filled into `rec`; the caller becomes the instance's user.
  [[nodiscard]] Error Create(const Context& ctx, const std::string& project, const std::string& userId,
                             entity::DriverInstanceSchema& rec);
  [[nodiscard]] Error Update(const Context& ctx, const std::string& project, const std::string& id,
                             entity::DriverInstanceSchema rec);
  [[nodiscard]] Error Replace(const Context& ctx, const std::string& project, const std::string& id,
                              entity::DriverInstanceSchema rec);
  [[nodiscard]] Result<entity::DriverInstanceSchema> Get(const Context& ctx, const std::string& project,
                                                         const std::string& id);
  // With a projection "state": 1 each instance's container state is read from the backend.
  [[nodiscard]] Result<model::Page<entity::DriverInstanceSchema>> Query(const Context& ctx, const std::string& project,
                                                                        sqlstore::QueryOption& query);
  // Deletes the row, then the instance's container.
  [[nodiscard]] Error Delete(const Context& ctx, const std::string& project, const std::string& id);

  // The rows of one group for the reloads, without container states; none found: codes::kInstanceNotFound.
  [[nodiscard]] Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const Context& ctx,
                                                                                const std::string& project,
                                                                                const std::string& groupId);
  [[nodiscard]] Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(const Context& ctx,
                                                                                            const std::string& project,
                                                                                            const std::string& groupId);
  [[nodiscard]] Result<std::vector<std::string>> QueryDisabledInstance(const std::string& project,
                                                                       const std::string& groupId);

  InstanceStore& DriverInstanceModel() const { return *store_; }
  Platform& GrpcClient() const { return *platform_; }

 private:
  using Write = Result<int64_t> (InstanceStore::*)(const Context&, std::string_view, std::string_view,
                                                   entity::DriverInstance&);
  // An update or a replacement of the record `id`: the name checked, the flags filled, then `write`.
  [[nodiscard]] Error rewrite(const Context& ctx, const std::string& project, const std::string& id,
                              entity::DriverInstanceSchema rec, Write write);

  InstanceStore* store_;
  Platform* platform_;
  Containers* containers_;
};

// What the REST handlers hold; every operation is the base's.
class DriverInstance {
 public:
  explicit DriverInstance(bll::DriverInstanceBase& base) : DriverInstanceBase(base) {}

  [[nodiscard]] Error Create(const Context& ctx, const std::string& project, const std::string& userId,
                             entity::DriverInstanceSchema& rec) {
    return DriverInstanceBase.Create(ctx, project, userId, rec);
  }
  [[nodiscard]] Error Update(const Context& ctx, const std::string& project, const std::string& id,
                             const entity::DriverInstanceSchema& rec) {
    return DriverInstanceBase.Update(ctx, project, id, rec);
  }
  [[nodiscard]] Error Replace(const Context& ctx, const std::string& project, const std::string& id,
                              const entity::DriverInstanceSchema& rec) {
    return DriverInstanceBase.Replace(ctx, project, id, rec);
  }
  [[nodiscard]] Result<entity::DriverInstanceSchema> Get(const Context& ctx, const std::string& project,
                                                         const std::string& id) {
    return DriverInstanceBase.Get(ctx, project, id);
  }
  [[nodiscard]] Result<model::Page<entity::DriverInstanceSchema>> Query(const Context& ctx, const std::string& project,
                                                                        sqlstore::QueryOption& query) {
    return DriverInstanceBase.Query(ctx, project, query);
  }
  [[nodiscard]] Error Delete(const Context& ctx, const std::string& project, const std::string& id) {
    return DriverInstanceBase.Delete(ctx, project, id);
  }

  bll::DriverInstanceBase& DriverInstanceBase;  // borrowed; outlives this object
};

}  // namespace dms::bll
