/*
 * Turns the configuration section into a ready client: it picks the cluster or single-node class,
 * pings once, and hands ownership to the caller only when that ping succeeded.
 */
#include "service/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include "service/logger/logger.h"
#include "service/redisdb/client.h"

namespace dms::redisdb {

Result<std::unique_ptr<Client>> NewRedisDB(const Redis& cfg) {
  Options opt;
  opt.password = cfg.Password;
  // A negative size becomes 0, which the pool replaces with its default; the upper bound keeps the
  // narrowing to int in range.
  opt.pool_size = static_cast<int>(std::clamp<int64_t>(cfg.PoolSize, 0, 1 << 20));

  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });

  std::unique_ptr<BaseClient> client;
  if (type == "CLUSTER") {
    if (cfg.Addrs.empty()) return errors::New("Redis配置错误: Addrs为空");
    client = std::make_unique<RedisClusterClient>(cfg.Addrs, opt);
  } else {
    if (cfg.Addrs.empty()) return errors::New("Redis配置错误: Addrs为空");
    client = std::make_unique<RedisClient>(cfg.Addrs.front(), opt);
  }

  // No deadline: the dial, read and write time-outs bound the ping.
  if (Error err = client->Ping(Context::Background())) {
    return errors::Plain("Redis客户端Ping错误: " + err.Text());
  }
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace dms::redisdb
