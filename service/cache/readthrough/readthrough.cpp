#include "service/cache/readthrough/readthrough.h"

namespace dms::cache::readthrough {

Error Update(const Context& ctx, redisdb::Client& cli, const std::string& project, const std::string& tableName,
             const std::string& id, const std::string& dataBytes) {
  auto r = cli.HMSet(ctx, project + ":" + tableName, redisdb::FieldValues::InTurn({id, dataBytes}));
  // The reply value is not examined: only a failed command is an error here.
  if (r.err) return errors::New("更新缓存数据错误, " + r.err.Text());
  return nullptr;
}

}  // namespace dms::cache::readthrough
