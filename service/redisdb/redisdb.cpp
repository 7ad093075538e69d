#include "service/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include "service/logger/logger.h"
#include "service/redisdb/client.h"

namespace dms::redisdb {

std::tuple<ClientPtr, std::function<void()>, Error> NewRedisDB(const Redis& cfg) {
  Options opt;
  opt.password = cfg.Password;
  opt.pool_size = static_cast<int>(std::clamp<int64_t>(cfg.PoolSize, 0, 1 << 20));

  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });

  std::shared_ptr<BaseClient> client;
  if (type == "CLUSTER") {
    if (cfg.Addrs.empty()) return {nullptr, [] {}, errors::New("Redis配置错误: Addrs为空")};
    client = std::make_shared<RedisClusterClient>(cfg.Addrs, opt);
  } else {
    if (cfg.Addrs.empty()) return {nullptr, [] {}, errors::New("Redis配置错误: Addrs为空")};
    client = std::make_shared<RedisClient>(cfg.Addrs.front(), opt);
  }

  auto cleanup = [client] {
    if (Error err = client->Close()) logger::Errorf("redis close error: %s", err.Text());
  };
  // No deadline: the dial, read and write time-outs bound the ping.
  if (Error err = client->Ping(Context::Background())) {
    return {nullptr, cleanup, errors::Plain("Redis客户端Ping错误: " + err.Text())};
  }
  return {client, cleanup, nullptr};
}

}  // namespace dms::redisdb
