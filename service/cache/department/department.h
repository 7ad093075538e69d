// The departments of a project by id, read through the process, the Redis hash "project:dept" (the data service's
// bytes as they came) and the data service.
#pragma once

#include <memory>
#include <string>

#include "service/cache/cache.h"
#include "service/context/context.h"
#include "service/entitys/dept.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/redisdb/redisdb.h"

namespace dms::cache::department {

using DeptPtr = std::shared_ptr<const entitys::DeptSchema>;

class Cache {
 public:
  explicit Cache(NowFunc now = {});

  // The department; a record served from the process is shared with earlier callers: read it only.
  // Failures: "查询内存数据库错误,%s", "解析内存数据库数据错误,%s", "查询接口错误,%s", "更新内存数据库错误,%s".
  [[nodiscard]] Result<DeptPtr> Get(const Context& ctx, redisdb::Client& cli,
                                    interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                    const std::string& id);

 private:
  ExpiringCache<DeptPtr> deptCache_;
};

}  // namespace dms::cache::department
