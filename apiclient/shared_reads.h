// Identical platform reads in flight at the same moment share one call. A caller joins the call of its key that is
// still under way, so its answer is never older than that call's start; a caller arriving after the answer starts
// a new call, since nothing is kept. The call runs under a context of its own, bounded by the connection's time
// limit: a caller that leaves stops waiting at its own context's end without ending the call for the others; once
// every caller has left, the call is cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

class SharedReads {
 public:
  // The raw result of a read, or its failure.
  using Answer = Result<std::string>;
  using Done = std::function<void(Answer)>;
  // Starts the call under `callCtx` and reports its answer to `done` exactly once, from any thread (at once when it
  // fails unsent); `done` does not block. Returns what must live until the answer: it is released afterwards on a
  // caller's thread, never on the one that answers.
  using Start = std::function<std::shared_ptr<void>(const Context& callCtx, Done done)>;

  SharedReads() = default;
  // Cancels the calls under way and waits for their answers.
  ~SharedReads();
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // The answer of the call `key`: the one under way, or a new one made with `start`. Nothing when `ctx` ended
  // first.
  std::optional<Answer> Do(const Context& ctx, const std::string& key, const Start& start);

  // Calls under way, and the callers waiting for the call of `key` or for any.
  std::size_t InFlight() const;
  std::size_t Waiting(const std::string& key) const;
  std::size_t Waiting() const;

 private:
  struct Flight;

  // The table of calls. A caller waits for its call's answer under the call's own lock, so that an answer wakes its
  // callers without their crowding this one, and the answer is copied out under neither.
  mutable std::mutex mu_;
  std::condition_variable idle_;                                   // the last call under way has answered
  std::unordered_map<std::string, std::shared_ptr<Flight>> open_;  // joinable calls by key; guarded by mu_
  std::vector<std::shared_ptr<Flight>> live_;                      // every call under way; guarded by mu_
  std::vector<std::shared_ptr<Flight>> answered_;                  // to release on a caller's thread; guarded by mu_
};

}  // namespace dms::apiclient
