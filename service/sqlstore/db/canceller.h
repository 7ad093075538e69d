// A single worker that asks servers to stop statements whose context ended. Contexts fire their end on a shared
// timer thread, which must not block on a network round trip, so the request is handed over to this worker.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "service/exec/exec.h"

namespace dms::sqlstore::db {

class Canceller {
 public:
  Canceller() = default;
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Post(std::function<void()> job);

 private:
  std::mutex mu_;
  bool stopped_ = false;                    // guarded by mu_
  std::unique_ptr<exec::WorkerPool> pool_;  // started on the first Post, guarded by mu_
};

// The state one running statement shares with its cancel request: the request acts only while `active`.
struct CancelGuard {
  std::mutex mu;
  bool active = true;  // guarded by mu
  bool sent = false;   // guarded by mu
};

}  // namespace dms::sqlstore::db
