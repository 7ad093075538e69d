// Operations that answer later: they take a callback, return at once and call it back exactly once, from whichever
// thread ends the wait (a driver's reply, the end of the caller's context, the end of a stream). No thread waits
// for them meanwhile.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "service/errors/errors.h"

namespace dms::bll {

template <class T>
using Done = std::function<void(Result<T>)>;
// The same for operations whose outcome is only an error or nothing.
using ErrDone = std::function<void(Error)>;

// Starts `op` and blocks until it calls back, for callers that may hold their thread (tests, tools).
template <class T>
Result<T> Wait(const std::function<void(Done<T>)>& op) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> out;  // guarded by mu
  };
  auto latch = std::make_shared<Latch>();
  op([latch](Result<T> r) {
    {
      std::lock_guard<std::mutex> l(latch->mu);
      latch->out.emplace(std::move(r));
    }
    latch->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(latch->mu);
  latch->cv.wait(l, [&] { return latch->out.has_value(); });
  return std::move(*latch->out);
}

inline Error WaitError(const std::function<void(ErrDone)>& op) {
  return Wait<bool>([&](Done<bool> d) {
           op([d = std::move(d)](Error err) { d(err ? Result<bool>(std::move(err)) : Result<bool>(true)); });
         })
      .err;
}

}  // namespace dms::bll
