// Grouping and aggregation of a query option, and the two statement scopes of the list operations.
#pragma once

#include <string>

#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/sqlstore/db/sql.h"
#include "service/sqlstore/filter.h"
#include "service/sqlstore/query_option.h"

namespace dms::sqlstore {

class Store;
namespace db {
struct TableInfo;
}  // namespace db

// The record under `$dateToString`: keys matched without regard to case.
struct GroupDateToString {
  std::string Format;
  std::string Date;
};

// The filter step: the filter, then the aggregates, then the groups. Select expressions go into the option's
// working projection, a default sort into its sort. Running it again on the same option changes nothing more.
void queryOptionFilter(const Store& s, db::Query& stmt, QueryOption* option, FilterReport* report = nullptr);
// The same for tables described by a column map; no default sort.
void queryOptionFilterTable(const Store& s, db::Query& stmt, QueryOption* option, const ColumnMap& columns,
                            FilterReport* report = nullptr);

// Scopes that hold the option by reference and run when their statement executes. A null option leaves the
// statement unchanged.
db::Query::Scope QueryOptionScope(const Store& s, QueryOption* option, FilterReport* report = nullptr);
db::Query::Scope QueryPageScope(const Store& s, QueryOption* option);
// The select list of the working projection, for counting a grouped query (its aliases live there).
db::Query::Scope GroupedCountScope(const Store& s, QueryOption* option);

// An aggregate whose value is a map writes that map's values into the select list: only numbers and "$column"
// references may stand there. Anything else is refused with status 400 and code 100020001.
Error CheckGroupFields(const json::Value& groupFields);
// PostgreSQL refuses a sum or average of a column that holds no numbers, where MariaDB turns its texts into numbers:
// with the record's columns known, $sum and $avg of such a column (text, time, truth value, JSON) are refused on both
// alike, with status 400 and code 100020001. Unknown columns (a record without columns, a name not among them) pass.
Error CheckAggregateKinds(const json::Value& groupFields, const db::TableInfo* columns);

}  // namespace dms::sqlstore
