// Handlers whose calls block for long (the operation backend's exchanges, up to a minute each) run them on a pool
// of their own, with the pass suspended: no HTTP worker waits for them.
#pragma once

#include <functional>

#include "internal/bll/task_runner.h"
#include "service/httpx/context.h"

namespace dms::api {

// Runs `work`, which answers `c`, on `pool` and resumes the pass once it has; without a pool, or with the pool's
// queue full or stopped, it runs here. A throw in `work` answers as the recovery middleware would.
void OnPool(httpx::Ctx& c, bll::TaskRunner* pool, std::function<void()> work);

}  // namespace dms::api
