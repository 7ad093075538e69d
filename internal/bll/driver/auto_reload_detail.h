// Inner steps of the automatic reload, for its source and its tests.
#pragma once

#include "internal/bll/driver/auto_reload.h"

namespace dms::bll::detail {

// The device part of a row's device map; an absent map gives an empty one.
[[nodiscard]] Result<DeviceSchema> DeviceOf(const entitys::Object& device);

}  // namespace dms::bll::detail
