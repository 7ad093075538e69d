// The column map of a table: one descriptor per property of the table definition's schema, filed by column key.
#pragma once

#include <map>
#include <string>

#include "service/cache/update.h"
#include "service/context/context.h"
#include "service/entitys/column.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace dms::flow {

// One column, as the platform's records describe it.
using entitys::ExcelColNameTypeExt;

using ColumnMap = std::map<std::string, ExcelColNameTypeExt>;

// Reads the definition through the table cache and describes its schema's properties.
Result<ColumnMap> getTableSchemaColsNameMap(const Context& ctx, cache::EntryCache& tables, redisdb::Client& cli,
                                            interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                            const std::string& tableID);

// The map of one definition's "schema" object (anything else gives an empty map).
ColumnMap colsNameMapOfSchema(const json::Value& schema);

}  // namespace dms::flow
