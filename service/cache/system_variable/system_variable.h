// The system variables of a project by id, read through the process, the Redis hash "project:system_variable"
// (the data service's bytes as they came) and the data service ("systemVariable").
#pragma once

#include <memory>
#include <string>

#include "service/cache/cache.h"
#include "service/context/context.h"
#include "service/entitys/system_variable.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/redisdb/redisdb.h"

namespace dms::cache::system_variable {

using SystemVariablePtr = std::shared_ptr<const entitys::SystemVariableSchema>;

class Cache {
 public:
  explicit Cache(NowFunc now = {});

  // The variable; a record served from the process is shared with earlier callers: read it only.
  // Failures: "查询内存数据库错误,%s", "解析内存数据库数据错误,%s", "查询接口错误,%s", "更新内存数据库错误,%s".
  [[nodiscard]] Result<SystemVariablePtr> Get(const Context& ctx, redisdb::Client& cli,
                                              interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                              const std::string& id);

 private:
  ExpiringCache<SystemVariablePtr> systemVariableCache_;
};

}  // namespace dms::cache::system_variable
