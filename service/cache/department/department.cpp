/*
 * Describes the department record to the generic read-through, which does the layered lookup, the
 * decoding and the in-process caching. This class contributes the process cache, the names, the
 * Redis write-back and the removal of secrets.
 */
#include "service/cache/department/department.h"

#include "service/cache/readthrough/readthrough.h"
#include "service/entitys/secrets.h"

namespace dms::cache::department {

Cache::Cache(NowFunc now) : deptCache_(readthrough::LocalOptions("dept-cache", std::move(now))) {}

Result<DeptPtr> Cache::Get(const Context& ctx, redisdb::Client& cli, interfaces::DataAquisitionClient& dataClient,
                           const std::string& project, const std::string& id) {
  readthrough::Kind<entitys::DeptSchema> kind{
      "dept", "dept",
      [&cli, &project, &id](const Context& c, const entitys::DeptSchema&, const std::string& bytes) {
        // Redis gets the bytes as fetched, not the stripped record, so a later Redis hit needs
        // stripping again; readthrough::Get applies the function below to both sources.
        return cache::Update(c, cli, project, "dept", id, bytes);
      },
      // A department holds its users: their passwords stay out of the process.
      [](entitys::DeptSchema& record) { entitys::StripSecrets(record); }};
  return readthrough::Get(deptCache_, kind, ctx, cli, dataClient, project, id);
}

}  // namespace dms::cache::department
