/*
 * Describes the system variable record to the generic read-through and owns the in-process layer
 * it fills; records are cached as decoded, with no cleaning step.
 */
#include "service/cache/system_variable/system_variable.h"

#include "service/cache/readthrough/readthrough.h"

namespace dms::cache::system_variable {

Cache::Cache(NowFunc now) : systemVariableCache_(readthrough::LocalOptions("sysvar-cache", std::move(now))) {}

Result<SystemVariablePtr> Cache::Get(const Context& ctx, redisdb::Client& cli,
                                     interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                     const std::string& id) {
  // For project p1 the hash is "p1:system_variable", but the data service is asked for
  // "systemVariable". The write-back must repeat the hash word, or fetched records would land
  // where no read looks.
  readthrough::Kind<entitys::SystemVariableSchema> kind{
      "system_variable",
      "systemVariable",
      [&cli, &project, &id](const Context& c, const entitys::SystemVariableSchema&, const std::string& bytes) {
        return cache::Update(c, cli, project, "system_variable", id, bytes);
      },
      {}};
  return readthrough::Get(systemVariableCache_, kind, ctx, cli, dataClient, project, id);
}

}  // namespace dms::cache::system_variable
