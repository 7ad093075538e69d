// Read-through of one platform record by id: the in-process cache, then the Redis hash "project:word", then the
// data facade, each miss written back into the layers above. Records handed out are shared and read-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/cache/cache.h"
#include "service/cache/update.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::cache::readthrough {

// How long a record read from Redis or the data service stays in the process.
inline constexpr auto kLocalExpiry = std::chrono::seconds(60);

// The in-process caches of these packages: default expiry 5 minutes, sweep every 10 minutes (entries always
// carry their own 60 seconds).
inline Options LocalOptions(std::string sweep_thread_name, NowFunc now = {}) {
  Options o;
  o.default_expiry = std::chrono::minutes(5);
  o.sweep_interval = std::chrono::minutes(10);
  o.now = std::move(now);
  o.sweep_thread_name = std::move(sweep_thread_name);
  return o;
}

template <class T>
struct Kind {
  std::string_view hashWord;   // the Redis hash is project ":" hashWord
  std::string_view tableName;  // the data facade's name of the record kind
  // Stores a record fetched from the data service into Redis: the decoded record and the bytes as they came.
  std::function<Error(const Context&, const T&, const std::string&)> writeBack;
  // Applied to every record decoded here, before it is cached (empty: nothing).
  std::function<void(T&)> clean;
};

template <class T>
using Local = ExpiringCache<std::shared_ptr<const T>>;

template <class T>
[[nodiscard]] Result<std::shared_ptr<const T>> Get(Local<T>& local, const Kind<T>& kind, const Context& ctx,
                                                   redisdb::Client& cli, interfaces::DataAquisitionClient& dataClient,
                                                   const std::string& project, const std::string& id) {
  using Ptr = std::shared_ptr<const T>;
  const std::string localKey = project + ":" + id;
  if (auto hit = local.Get(localKey)) return *hit;

  auto stored = cli.HGet(ctx, project + ":" + std::string(kind.hashWord), id);
  if (stored.err && !errors::Is(stored.err, redisdb::ErrNil)) {
    return errors::New("查询内存数据库错误," + stored.err.Text());
  }
  auto record = std::make_shared<T>();
  if (!stored.err) {
    if (Error err = json::Unmarshal(stored.value(), *record))
      return errors::New("解析内存数据库数据错误," + err.Text());
    if (kind.clean) kind.clean(*record);
  } else {
    auto got = dataClient.Get(ctx, std::string(kind.tableName), project, id, record.get());
    if (got.err) return errors::New("查询接口错误," + got.err.Text());
    if (kind.clean) kind.clean(*record);
    if (Error err = kind.writeBack(ctx, *record, got.value())) return errors::New("更新内存数据库错误," + err.Text());
  }
  Ptr out = std::move(record);
  local.SetWithExpiry(localKey, out, kLocalExpiry);
  return out;
}

}  // namespace dms::cache::readthrough
