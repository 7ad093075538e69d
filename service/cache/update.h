// The Redis side of the read-through caches: the hash write-back, and the read through the in-process cache, a
// Redis hash and the platform that the table and table-record caches share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "service/cache/cache.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::cache {

// Writes the one field `id` = dataBytes into the hash "<project>:<tableName>" (no expiry).
[[nodiscard]] Error Update(const Context& ctx, redisdb::Client& cli, const std::string& project,
                           const std::string& tableName, const std::string& id, const std::string& dataBytes);

// Typed decodings of one entry's text, each made once and then shared read-only like the entry's value: a hot
// entry (a table read by every command) is not decoded again at each hit.
class Decodings {
 public:
  template <class T>
  std::shared_ptr<const T> Find() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [type, v] : items_) {
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<const T>(v);
    }
    return nullptr;
  }
  template <class T>
  void Keep(std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& item : items_) {
      if (item.first == std::type_index(typeid(T))) return;
    }
    items_.emplace_back(std::type_index(typeid(T)), std::move(v));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> items_;  // guarded by mu_
};

// One in-process entry: the decoded value, shared read-only by every caller within the entry's life, the JSON
// text it was decoded from (what typed callers decode), and the typed decodings made of it so far.
struct Entry {
  std::shared_ptr<const json::Value> Data;
  std::string Bs;
  std::shared_ptr<Decodings> Typed = std::make_shared<Decodings>();
};
using EntryCache = ExpiringCache<Entry>;

// A 5-minute default expiry (never used: every entry sets its own) and a sweep every 10 minutes, on `timers` when
// given, else on a thread of its own named `threadName`.
inline Options SweptEvery10Minutes(std::string threadName, exec::TimerQueue* timers = nullptr) {
  Options o;
  o.sweep_thread_name = std::move(threadName);
  o.sweep_timers = timers;
  return o;
}

inline constexpr auto kEntryExpiry = std::chrono::seconds(60);

// A typed caller's decoding of a JSON text into its own variable; empty for untyped callers.
using Check = std::function<Error(const std::string& text)>;

// Where one read goes and what it says when it fails.
struct ReadPlan {
  EntryCache* local = nullptr;
  std::string localKey;
  std::string hashKey;
  std::string field;
  bool nullIsMiss = false;  // a stored "null" counts as absent
  // The platform's JSON text.
  std::function<Result<std::string>(const Context&)> fetch;
  // Stores a text that decoded into the hash; its error text fills "更新内存数据库错误,%s".
  std::function<Error(const Context&, const std::string& text)> writeBack;
  const char* decodeErrFmt = "";  // one %s: the decoder's text
};

struct ReadOutcome {
  Entry entry;
  bool checked = false;  // the typed caller's Check already filled its variable
};

// In-process entry, else the hash field, else the platform. Only a text that decodes (and passes `check`) is
// written to Redis or kept in memory. A stored text that is no JSON is removed from the hash and fetched once more;
// stored JSON that fails `check` stays, and the read fails. A Redis failure other than a missing field does not
// fall back to the platform.
Result<ReadOutcome> Read(const Context& ctx, redisdb::Client& cli, const ReadPlan& plan, const Check& check);

// Fills a typed caller's variable from an outcome (a hit, or an untyped read): decodes the entry's text.
template <class T>
Error DecodeHit(const ReadOutcome& out, T* result) {
  if (out.checked || result == nullptr) return nullptr;
  if (Error err = json::Unmarshal(out.entry.Bs, *result)) {
    return errors::Plain(errors::Sprintf("解序列化工作表详情错误,%s", err.Text()));
  }
  return nullptr;
}

}  // namespace dms::cache
