/*
 * Builds timestamps from a clock millisecond, a process byte and a counter. GetTime advances
 * millisecond and counter together in one atomic word, so threads share a generator without a
 * lock. New seeds it from the system's random source and returns an error if either read fails.
 */
#include "service/flow/engine/uu_time/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace dms::flow::uu_time {
namespace {

constexpr uint64_t kCounters = 9999;
constexpr int kCounterBits = 14;  // 9999 < 2^14
constexpr uint64_t kCounterMask = (uint64_t{1} << kCounterBits) - 1;

int64_t systemMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it loops until
// the buffer is full.
Error readRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::Plain(std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return nullptr;
}

}  // namespace

Result<uint8_t> processUniqueBytes() {
  uint8_t b = 0;
  if (Error err = readRandom(&b, sizeof b)) return err;
  return b;
}

Result<uint32_t> readRandomUint32() {
  uint32_t v = 0;
  if (Error err = readRandom(&v, sizeof v)) return err;
  return v;
}

Result<std::unique_ptr<UniqueTime>> UniqueTime::New() {
  auto b = processUniqueBytes();
  if (b.err) return errors::Plain("无法从随机源初始化唯一标识生成器: " + b.err.Text());
  auto seed = readRandomUint32();
  if (seed.err) return errors::Plain("无法从随机源初始化唯一标识生成器: " + seed.err.Text());
  return std::make_unique<UniqueTime>(b.value(), seed.value());
}

UniqueTime::UniqueTime(uint8_t processUnique, uint32_t seed, Clock clock)
    : processUnique_(processUnique), clock_(std::move(clock)), last_(seed % kCounters) {}

int64_t UniqueTime::GetTime() {
  uint64_t last = last_.load(std::memory_order_acquire);
  for (;;) {
    const int64_t ms = clock_ ? clock_() : systemMs();
    // The counter runs on across milliseconds instead of restarting, and wraps from 9998 to 0.
    const uint64_t counter = ((last & kCounterMask) + 1) % kCounters;
    const uint64_t next = (static_cast<uint64_t>(ms) << kCounterBits) | counter;
    // Another call took a value since `last` was read: read the clock again after it.
    if (last_.compare_exchange_weak(last, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // With ms 5, byte 100 and counter 7 this is 5000000 + 10000 + 7 = 5010007. The lower part is
      // at most 989998, so it never spills into the next millisecond.
      return ms * 1000000 + static_cast<int64_t>(processUnique_ % 99) * 10000 + static_cast<int64_t>(counter);
    }
  }
}

}  // namespace dms::flow::uu_time
