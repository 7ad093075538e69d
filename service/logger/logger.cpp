// Placeholder engine: text entries to standard error. Replaced by the full logger.
#include "service/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace dms::logger {
namespace {
std::atomic<int64_t> g_level{4};
std::mutex g_mu;
std::string g_version;
const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
}  // namespace

std::pair<std::function<void()>, Error> NewLogger(const Log& cfg) {
  SetLevel(cfg.Level);
  return {[] {}, nullptr};
}
void SetFormatter(std::string_view) {}
void SetVersion(std::string v) {
  std::lock_guard<std::mutex> g(g_mu);
  g_version = std::move(v);
}
int64_t GetLevel() { return g_level.load(std::memory_order_relaxed); }
void SetLevel(int64_t l) { g_level.store(l, std::memory_order_relaxed); }

void Write(Level level, const Fields& fields, std::string_view msg) {
  int l = static_cast<int>(level);
  std::string line = fmt::format("level={} msg=\"{}\"", (l >= 0 && l <= 6) ? kNames[l] : "unknown", msg);
  for (auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
  std::lock_guard<std::mutex> g(g_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string FromTraceIDContext(const Context& ctx) { return ctx.StringValue(Context::kTraceIdKey); }
std::string FromUserIDContext(const Context& ctx) { return ctx.StringValue(Context::kUserIdKey); }
std::string FromTagContext(const Context& ctx) { return ctx.StringValue(Context::kTagKey); }
Error FromStackContext(const Context& ctx) {
  if (auto e = ctx.ValueAs<Error>(Context::kStackKey)) return *e;
  return nullptr;
}

Entry WithContext(const Context& ctx) {
  Fields f;
  {
    std::lock_guard<std::mutex> g(g_mu);
    f.emplace_back("version", g_version);
  }
  if (auto t = FromTraceIDContext(ctx); !t.empty()) f.emplace_back("trace_id", t);
  if (auto u = FromUserIDContext(ctx); !u.empty()) f.emplace_back("user_id", u);
  if (auto t = FromTagContext(ctx); !t.empty()) f.emplace_back("tag", t);
  if (auto e = FromStackContext(ctx)) f.emplace_back("stack", e.FullText());
  return Entry(std::move(f));
}

}  // namespace dms::logger
