// The users of a project by id, read through the process, the Redis hash "project:user" and the data service.
// Every user written to Redis is also filed under each of its departments ("project:dept id:dept") and roles
// ("project:role id:role"), each hash behind a write-once marker hash ("…:lock", field = user id, value 0).
#pragma once

#include <memory>
#include <string>

#include "service/cache/cache.h"
#include "service/context/context.h"
#include "service/entitys/user.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/redisdb/redisdb.h"

namespace dms::cache::user {

using UserPtr = std::shared_ptr<const entitys::UserSchema>;

class Cache {
 public:
  explicit Cache(NowFunc now = {});

  // The user; a record served from the process is the very object an earlier caller got: read it only.
  // Failures: "查询内存数据库错误,%s", "解析内存数据库数据错误,%s", "查询接口错误,%s", "更新内存数据库错误,%s".
  [[nodiscard]] Result<UserPtr> Get(const Context& ctx, redisdb::Client& cli,
                                    interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                    const std::string& id);

 private:
  ExpiringCache<UserPtr> userCache_;
};

// Writes the user (passwords cleared) into the hash "project:tableName" and into its departments' and roles'
// hashes, each only when this call set the user's marker in that hash's marker hash. A marker is set in the same
// step as its data, so a failed data write leaves no marker behind.
// Failures: "序列化数据错误, %v", "增加缓存锁错误, %v", "更新缓存数据错误, %v", "增加缓存数据锁错误, %v",
// "更新缓存模型资产数据错误, %v", "保存数据未成功".
[[nodiscard]] Error Set(const Context& ctx, redisdb::Client& cli, const std::string& project,
                        const std::string& tableName, const std::string& id, const entitys::UserSchema& record);

}  // namespace dms::cache::user
