// Process facts for operators under "<prefix>/pprof": the index, the command line, the thread count and the
// memory figures of /proc/self/status. Nothing here reads or dumps process memory.
#pragma once

#include <string_view>

#include "service/httpx/engine.h"

namespace dms::httpx {

// Registers GET <prefix>/pprof/ (index), /cmdline, /threadcreate and /heap on `group`.
void RegisterPprof(RouterGroup& group, std::string_view prefix);

}  // namespace dms::httpx
