// Script engines on SpiderMonkey. A SpiderMonkey context belongs to the thread that made it, so the host keeps a
// set of JS threads, each with one context, started as engines need them up to the bound; every engine is a global (with its own zone) of one of them, built on
// the least busy thread and kept there, and its work is posted to that thread, at most a share of the threads for
// each project at once. An engine whose thread is held by another's long run while a thread is idle says so
// (Engine::Stuck), so that its caller can build it again there. A dropped engine's zone is collected on its
// thread. A watchdog stops a run at its deadline through the context's interrupt callback; a run whose engine
// holds more memory than allowed is stopped the same way when a collection or its end finds it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "jsrun/engine.h"
#include "service/errors/errors.h"

namespace dms::jsrun {

// JS threads when none are configured: one per core the process may run on, at least 2 and at most 16.
size_t DefaultThreads();
// JS threads one project's work may take at once when none are configured: half of them (rounded up), and never
// all when there are two or more, so that another project's call always finds a thread.
size_t DefaultProjectThreads(size_t threads);

struct MozOptions {
  // JS threads; 0: DefaultThreads().
  size_t threads = 0;
  // JS threads the work of one project may take at once; 0: DefaultProjectThreads(threads).
  size_t project_threads = 0;
  // SpiderMonkey's own limit on the garbage-collected heap of each JS thread, beside the memory limit of each
  // engine living on it (so that what one engine holds never fails another's allocation); at most 4 GiB in all.
  size_t heap_limit_bytes = size_t{512} << 20;
  // What one engine (one project's script) may hold: its part of the heap, the memory its strings, arrays and
  // buffers own, and what its scripts stored in host maps. Looked at after each collection during a run, as host
  // maps grow and when the run ends; a run above it is stopped with "out of memory". 0: no limit of its own.
  size_t memory_limit_bytes = size_t{512} << 20;
  // Native stack a script may use on a JS thread (threads get the default 8 MiB stack).
  size_t stack_quota_bytes = size_t{2} << 20;
  // The largest result a call hands back, as the JSON text of its plain form and as its text; a larger one fails
  // the call before the host copies it. 0: no bound.
  size_t result_limit_bytes = size_t{16} << 20;
  // What one run may write with console.log and its kin; the rest is counted and told in one line at its end.
  size_t console_lines = 200;
  size_t console_bytes = size_t{64} << 10;
};

// JS_Init, once per process (hosts call it themselves; code that makes its own contexts calls it first).
void InitEngine();

// Starts the JS threads and compiles the prelude and the bundles on each of them, in order. A bundle that does
// not compile fails with "compile %s err,%s" (path, cause).
[[nodiscard]] Result<EngineHostPtr> NewMozHost(const MozOptions& opts, const std::vector<Bundle>& bundles);

}  // namespace dms::jsrun
