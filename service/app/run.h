// The process runner, apart from the servers' headers: what a main function needs (see app.h).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::app {

using CleanupFunc = std::function<void()>;
// The service's initialiser: on success the service has started and the clean-up is always set.
using InitFunc = std::function<std::pair<CleanupFunc, Error>()>;

// Subscribes to hang-up, interrupt, terminate and quit (call it before any thread exists, so that every thread
// inherits the blocked signals), calls `init()` and the initialiser it returns. A failing initialiser's error is
// returned at once. Otherwise waits for signals, logging each with "接收到信号[%s]": hang-up is ignored; interrupt,
// terminate and quit run the clean-up, log "服务退出", pause one second and end the process with exit code 0.
Error Run(const Context& ctx, const std::function<InitFunc()>& init);

// "hangup", "interrupt", "terminated", "quit", else "signal <n>".
std::string SignalName(int sig);

}  // namespace dms::app
