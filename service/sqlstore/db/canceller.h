// A single worker that asks servers to stop statements whose context ended. Contexts fire their end on a shared
// timer thread, which must not block on a network round trip, so the request is handed over to this worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace dms::sqlstore::db {

class Canceller {
 public:
  Canceller() = default;
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Post(std::function<void()> job);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;                      // started on the first Post, under mu_
};

// The state one running statement shares with its cancel request: the request acts only while `active`.
struct CancelGuard {
  std::mutex mu;
  bool active = true;  // guarded by mu
  bool sent = false;   // guarded by mu
};

}  // namespace dms::sqlstore::db
