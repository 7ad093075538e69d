// Script engines on SpiderMonkey. A SpiderMonkey context belongs to the thread that made it, so the host keeps a
// small set of JS threads, each with one context; every engine is a global of one of them, and its work is posted
// to that thread. A watchdog stops a run at its deadline through the context's interrupt callback.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "jsrun/engine.h"
#include "service/errors/errors.h"

namespace dms::jsrun {

struct MozOptions {
  size_t threads = 4;
  // Heap limit of each JS thread's context, shared by the engines on that thread.
  size_t heap_limit_bytes = size_t{512} << 20;
  // What the process may malloc while scripts run (the heap limit leaves out array elements and string buffers);
  // above it the running scripts are stopped. 0: twice the heap limits of all threads. Read from glibc's malloc
  // counters, so a sanitizer's allocator leaves it blind.
  size_t malloc_limit_bytes = 0;
  // Native stack a script may use on a JS thread (threads get the default 8 MiB stack).
  size_t stack_quota_bytes = size_t{2} << 20;
};

// JS_Init, once per process (hosts call it themselves; code that makes its own contexts calls it first).
void InitEngine();

// Starts the JS threads and compiles the prelude and the bundles on each of them, in order. A bundle that does
// not compile fails with "compile %s err,%s" (path, cause).
[[nodiscard]] Result<EngineHostPtr> NewMozHost(const MozOptions& opts, const std::vector<Bundle>& bundles);

}  // namespace dms::jsrun
