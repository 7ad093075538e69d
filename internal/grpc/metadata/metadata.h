// The identity of a connected driver instance, read from the metadata of one of its streams.
#pragma once

#include <string>
#include <tuple>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::internal::metadata {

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

// "{ProjectId:… DriverId:… DriverName:… ServiceId:…}" for the connect log.
std::string Describe(const MetaData& m);

// Reads the hex-encoded "projectid", "driverid", "drivername" and "serviceid" values of the incoming metadata
// (first values only). Failures are gRPC status errors: DATA_LOSS without metadata, NOT_FOUND for a missing
// project, driver or service key, UNAVAILABLE for a value that is not hexadecimal. A missing driver name reads
// as empty.
[[nodiscard]] Result<MetaData> GetMetaData(const Context& ctx);

}  // namespace dms::internal::metadata
