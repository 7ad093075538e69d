// Inner steps of the command road, for its source and its tests.
#pragma once

#include "internal/bll/driver/command_ports.h"
#include "internal/bll/driver/driver_ports.h"
#include "internal/model/entity/command.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::bll::detail {

// The command's definition (the table's before the record's) with its params replaced.
[[nodiscard]] Result<json::Value> CommandDefinition(const TableStruct& table, const TableDataSchema& record,
                                                    const entity::Command& cmd);
// The data point's definition with its params replaced.
[[nodiscard]] Result<json::Value> TagDefinition(const TableStruct& table, const TableDataSchema& record,
                                                const entity::WriteTag& w);

}  // namespace dms::bll::detail
