/*
 * Backs the evaluation's cache interface with the two borrowed entry caches. Both methods pass the
 * caller's clients and project on to a cache lookup and copy the entry found into `result`; on an
 * error they return it and leave `result` as it was.
 */
#include "service/flow/expr/tables.h"

#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"

namespace dms::flow::expr {

Error ProcessTableCaches::GetTable(const dms::Context& ctx, redisdb::Client& cli,
                                   interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                   const std::string& id, json::Value& result) {
  auto got = cache::table::Get(ctx, tables_, cli, dataClient, project, id);
  if (got.err) return got.err;
  result = *got.value();
  return nullptr;
}

Error ProcessTableCaches::GetTableData(const dms::Context& ctx, redisdb::Client& cli,
                                       interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                       const std::string& tableID, const std::string& id, json::Value& result) {
  // The id arrives as text and is looked up as a JSON string: "7" asks for the text, not the
  // number 7.
  auto got = cache::table_data::Get(ctx, records_, cli, dataClient, project, tableID, json::Value(id));
  if (got.err) return got.err;
  result = *got.value();
  return nullptr;
}

}  // namespace dms::flow::expr
