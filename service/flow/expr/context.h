// The evaluation context record: everything an expression's Call needs, carried in the request context.
#pragma once

#include <memory>
#include <string>

#include "service/cache/department/department.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/cache/user/user.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::jsrun {
class Runner;
}

namespace dms::flow::expr {

// The table-definition and table-record caches as evaluation reads them. On success `result` holds the decoded
// definition or record.
class TableCaches {
 public:
  virtual ~TableCaches() = default;
  [[nodiscard]] virtual Error GetTable(const dms::Context& ctx, redisdb::Client& cli,
                                       interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                       const std::string& id, json::Value& result) = 0;
  [[nodiscard]] virtual Error GetTableData(const dms::Context& ctx, redisdb::Client& cli,
                                           interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                           const std::string& tableID, const std::string& id, json::Value& result) = 0;
};

struct Context {
  std::shared_ptr<interfaces::DataAquisitionClient> DataClient;
  redisdb::ClientPtr RedisClient;
  // The flow run's variables, a JSON document. "#project" holds the project id; record references are objects
  // with "id" and "_tableName".
  std::string Variables;

  // Made once at start-up and kept until shutdown (borrowed here). An evaluation that needs a missing one fails.
  TableCaches* Tables = nullptr;
  cache::user::Cache* Users = nullptr;
  cache::department::Cache* Departments = nullptr;
  cache::system_variable::Cache* SystemVariables = nullptr;
  jsrun::Runner* Scripts = nullptr;
};

// A child of `ctx` carrying the record.
dms::Context WithContext(const dms::Context& ctx, std::shared_ptr<const Context> record);
// The record `ctx` carries, or null.
const Context* GetContext(const dms::Context& ctx);

}  // namespace dms::flow::expr
