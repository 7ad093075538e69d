#include "service/flow/engine/uu_time/uu_time.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dms::flow::uu_time {
namespace {

std::atomic<bool> g_ready{false};
uint8_t g_processUnique = 0;  // written once before g_ready
std::atomic<uint32_t> g_objectIDCounter{0};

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

Error Init() {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (g_ready.load(std::memory_order_acquire)) return nullptr;
  auto b = processUniqueBytes();
  if (b.err) return errors::Plain("无法从随机源初始化唯一标识生成器: " + b.err.Text());
  auto seed = readRandomUint32();
  if (seed.err) return errors::Plain("无法从随机源初始化唯一标识生成器: " + seed.err.Text());
  g_processUnique = b.value();
  g_objectIDCounter.store(seed.value(), std::memory_order_relaxed);
  g_ready.store(true, std::memory_order_release);
  return nullptr;
}

int64_t GetTime() {
  if (!g_ready.load(std::memory_order_acquire)) {
    // Start-up should have called Init; without a random source no unique value can be made.
    if (Error err = Init()) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::abort();
    }
  }
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  uint32_t c = g_objectIDCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return ms * 1000000 + static_cast<int64_t>(g_processUnique % 99) * 10000 + static_cast<int64_t>(c % 9999);
}

}  // namespace dms::flow::uu_time
