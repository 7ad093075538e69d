#include "service/flow/engine/uu_time/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dms::flow::uu_time {
namespace {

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

int64_t UniqueTime::GetTime() {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  uint32_t c = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return ms * 1000000 + static_cast<int64_t>(processUnique_ % 99) * 10000 + static_cast<int64_t>(c % 9999);
}

}  // namespace dms::flow::uu_time
