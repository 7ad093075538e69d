/*
 * Starts the script runner, keeping it only if its creation succeeded, and on destruction releases
 * it before stopping the timers.
 */
#include "internal/wire/executor.h"

#include <utility>

namespace dms::internal::wire {

Executor::~Executor() {
  scripts_.reset();
  timers_.Stop();
}

Error Executor::StartScripts(jsrun::Options opts) {
  auto r = jsrun::Runner::New(std::move(opts));
  if (r.err) return r.err;
  scripts_ = std::move(r.value());
  return nullptr;
}

}  // namespace dms::internal::wire
