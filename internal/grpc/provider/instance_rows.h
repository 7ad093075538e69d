// The provider's row check over the instance store.
#pragma once

#include <optional>
#include <string>

#include "internal/grpc/provider/provider.h"
#include "internal/model/model/model.h"

namespace dms::internal::provider {

// Answers the row check from the instance store and keeps three outcomes apart: a store error, no
// row, and a row cut down to driver type and group. It holds only a reference, so the store must
// outlive it.
class StoreInstanceReader : public InstanceReader {
 public:
  explicit StoreInstanceReader(const model::DriverInstance& store) : store_(store) {}
  Result<std::optional<InstanceRow>> GetInstance(const Context& ctx, const std::string& projectId,
                                                 const std::string& id) override {
    Result<entity::DriverInstance> r = store_.Get(ctx, projectId, id);
    if (r.err) return r.err;
    // Absence shows as an empty ID in a successful read.
    if (r.value().ID.empty()) return std::optional<InstanceRow>();  // no such row
    return std::optional<InstanceRow>(InstanceRow{r.value().DriverType, r.value().GroupId});
  }

 private:
  const model::DriverInstance& store_;
};

}  // namespace dms::internal::provider
