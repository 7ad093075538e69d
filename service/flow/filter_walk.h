// The rewrite of relative time values in a range-definition flow's record filter, in place, before the filter is
// sent to the data service.
#pragma once

#include <string>

#include "service/flow/column_map.h"
#include "service/json/json.h"

namespace dms::flow {

// Visits the top-level keys, the maps of a top-level "$or" list and the maps of the "$and" lists inside those, and
// converts the values of formatted columns (a `Format` that is not empty) and, for keys outside the column map, of
// "createTime", "modifyTime" and "createTime_default". Every conversion of one call uses one reading of the clock.
// Only existing values are replaced: no key is added or removed, no null written. Never fails.
void FormatTableDataFilterInMap(json::Value& filterM, const ColumnMap& excelColNameTypeExtMap,
                                const std::string& flowID);

}  // namespace dms::flow
