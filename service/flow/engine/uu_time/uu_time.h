// Unique start timestamps: nanoseconds since the Unix epoch whose sub-millisecond digits tell apart the calls made
// in the same millisecond (9 999 in turn within one process) and, by a random byte, processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/errors/errors.h"

namespace dms::flow::uu_time {

class UniqueTime {
 public:
  // Milliseconds since the Unix epoch; the system clock unless a test gives its own.
  using Clock = std::function<int64_t()>;

  // Draws the process byte and the counter seed from the system's random source; start-up fails on an error.
  [[nodiscard]] static Result<std::unique_ptr<UniqueTime>> New();
  UniqueTime(uint8_t processUnique, uint32_t seed, Clock clock = nullptr);
  UniqueTime(const UniqueTime&) = delete;
  UniqueTime& operator=(const UniqueTime&) = delete;

  // ms × 1 000 000 + (process byte mod 99) × 10 000 + (counter mod 9999). Lock-free.
  int64_t GetTime();

 private:
  const uint8_t processUnique_;
  Clock clock_;
  // The last value's millisecond and counter in one word (ms << 14 | counter), so that a call read the clock after
  // the value before it was taken: a call held up between its clock reading and its counter cannot come back with
  // an old millisecond and a counter 9999 further on, the value of another call in that millisecond.
  std::atomic<uint64_t> last_;
};

// Reads from the random source.
Result<uint8_t> processUniqueBytes();
Result<uint32_t> readRandomUint32();

}  // namespace dms::flow::uu_time
