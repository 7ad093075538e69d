// The process runner, apart from the servers' headers: what a main function needs (see app.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::app {

// What a started service hands the runner: destroying it stops the service and releases what it holds, in reverse
// order of creation.
class Running {
 public:
  virtual ~Running() = default;
};

// The service's initialiser: on success the service has started.
using InitFunc = std::function<Result<std::unique_ptr<Running>>()>;

// Ignores broken pipes for the whole process (a write to a connection whose peer has gone fails with EPIPE) and
// subscribes to hang-up, interrupt, terminate and quit (call it before any thread exists, so that every thread
// inherits the blocked signals), calls `init()` and the initialiser it returns. A failing initialiser's error is
// returned at once. Otherwise waits for signals, logging each with "接收到信号[%s]": hang-up is ignored; interrupt,
// terminate and quit release the started service, log "服务退出", pause one second and end the process with exit code
// 0.
Error Run(const Context& ctx, const std::function<InitFunc()>& init);

// "hangup", "interrupt", "terminated", "quit", else "signal <n>".
std::string SignalName(int sig);

}  // namespace dms::app
