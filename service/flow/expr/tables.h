// The table-definition and table-record caches of the process behind the evaluation's `TableCaches`.
#pragma once

#include "service/flow/expr/context.h"

namespace dms::flow::expr {

class ProcessTableCaches final : public TableCaches {
 public:
  [[nodiscard]] Error GetTable(const dms::Context& ctx, redisdb::Client& cli,
                               interfaces::DataAquisitionClient& dataClient, const std::string& project,
                               const std::string& id, json::Value& result) override;
  [[nodiscard]] Error GetTableData(const dms::Context& ctx, redisdb::Client& cli,
                                   interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                   const std::string& tableID, const std::string& id, json::Value& result) override;
};

}  // namespace dms::flow::expr
