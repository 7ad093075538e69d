// The identity of a connected driver instance, read from the metadata of one of its streams.
#pragma once

#include <string>

#include "internal/model/registry/identity.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::internal::metadata {

using MetaData = model::MetaData;

// "{ProjectId:… DriverId:… DriverName:… ServiceId:…}" for the connect log.
std::string Describe(const MetaData& m);

// Reads the hex-encoded "projectid", "driverid", "drivername" and "serviceid" values of the incoming metadata
// (first values only). Failures are gRPC status errors: DATA_LOSS without metadata, NOT_FOUND for a missing
// project, driver or service key, UNAVAILABLE for a value that is not hexadecimal. A missing driver name reads
// as empty.
[[nodiscard]] Result<MetaData> GetMetaData(const Context& ctx);

}  // namespace dms::internal::metadata
