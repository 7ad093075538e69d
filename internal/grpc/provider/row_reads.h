// The instance-row reads of stream set-up, shared by the streams of one instance: the six streams of a connecting
// driver arrive together, and those that come while a read of their (project, instance id) is in flight take
// that read's result instead of reading again. A result is never kept past its read: a stream that comes after
// it reads afresh (the row may have been deleted or changed meanwhile).
//
// The reads run on a task runner over a small fixed pool sized to the database's connections; a waiting stream holds
// no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/bll/task_runner.h"
#include "internal/grpc/provider/provider.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::internal::provider {

// A read refused because the runner's queue is full: RESOURCE_EXHAUSTED "server busy", as a busy server.
extern const Error ErrRowReadsBusy;

class RowReads {
 public:
  using Row = Result<std::optional<InstanceRow>>;
  using Done = std::function<void(Row)>;

  // Reads through `reader` on `reads`, which never waits for room: a read it cannot take now fails with "server
  // busy". The destructor waits for the reads handed to the runner, so its pool must still run them.
  RowReads(InstanceReader& reader, bll::TaskRunner& reads) : reader_(reader), reads_(reads) {}
  ~RowReads();
  RowReads(const RowReads&) = delete;
  RowReads& operator=(const RowReads&) = delete;

  // Calls `done` exactly once: with the result of the read of (project, id) in flight, or of a new read when none
  // is, or with the end of `ctx` when that comes first. A failed read fails only those who waited for it. `done`
  // may run on this thread, on a read thread or where `ctx` ends; it must not block.
  void Read(const Context& ctx, const std::string& project, const std::string& id, Done done);

  // Callers waiting for the read of (project, id) in flight; 0 when none is.
  std::size_t Waiting(const std::string& project, const std::string& id) const;

 private:
  struct Waiter {
    uint64_t id;
    Done done;
    DoneRegistration reg;
  };
  struct Flight {
    std::string key;
    Context ctx;  // ends when every waiter has gone
    CancelFunc cancel;
    std::vector<Waiter> waiters;  // guarded by RowReads::mu_
  };

  static std::string keyOf(const std::string& project, const std::string& id);
  void complete(const std::shared_ptr<Flight>& f, Row row);
  void readEnded();
  void leave(const std::weak_ptr<Flight>& wf, uint64_t waiter, const Error& why);

  InstanceReader& reader_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
  uint64_t next_waiter_ = 0;                                          // guarded by mu_
  std::size_t handedOut_ = 0;  // guarded by mu_: reads given to the runner that have not ended
  std::condition_variable ended_cv_;
  bll::TaskRunner& reads_;
};

}  // namespace dms::internal::provider
