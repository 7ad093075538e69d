// A place given back on a pool's thread that is about to go idle: the work it lets in runs next on that thread,
// instead of being queued to wake another thread of the pool (a hand-off that costs two thread switches and buys
// nothing).
#pragma once

#include <functional>

#include "service/fair/shares.h"

namespace dms::fair {

// Runs `task`, gives `held` back, runs `then` (if any), then runs here the work that giving the place back let in
// (see TakeHere), one piece after another: work that follows in a chain runs in this loop, never nested deeper.
void RunThenGiveBack(const std::function<void()>& task, Share& held, const std::function<void()>& then = nullptr);

// From a grant: true when `task` was taken to run next on this thread, because the grant comes from a place given
// back by RunThenGiveBack and this give-back has handed nothing on yet; else the caller queues it as before.
[[nodiscard]] bool TakeHere(std::function<void()>& task);

}  // namespace dms::fair
