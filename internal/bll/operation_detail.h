// Inner steps of the operation backend client, for its source and its tests.
#pragma once

#include <string>

#include "internal/bll/operation.h"

namespace dms::bll::detail {

// "scheme://host" from the settings, with "http" and the built-in host for empty ones.
std::string OperationBaseURL(const internal::config::Operation& cfg);

}  // namespace dms::bll::detail
