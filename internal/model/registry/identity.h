// The identity of a connected driver instance, as its streams give it: the key of its registry entry. The gRPC
// layer reads it from a stream's metadata; the registry needs only the record.
#pragma once

#include <string>
#include <tuple>

#include "service/json/record.h"

namespace dms::model {

struct MetaData {
  std::string ProjectId;
  std::string DriverId;  // the driver type
  std::string DriverName;
  std::string ServiceId;  // the instance id, the key of its registry entry

  bool operator==(const MetaData&) const = default;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("ProjectId", "projectId", &MetaData::ProjectId),
                           json::Field("DriverId", "driverId", &MetaData::DriverId),
                           json::Field("DriverName", "driverName", &MetaData::DriverName),
                           json::Field("ServiceId", "serviceId", &MetaData::ServiceId));
  }
};

}  // namespace dms::model
