// One line of the connected-driver list, apart from the registry so that its readers need no stream types.
#pragma once

#include <string>
#include <tuple>

#include "service/json/record.h"

namespace dms::entity {
struct Driver {
  std::string Id;  // the driver type
  std::string Name;
  bool operator==(const Driver&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Id", "id", &Driver::Id), json::Field("Name", "name", &Driver::Name));
  }
};
}  // namespace dms::entity
