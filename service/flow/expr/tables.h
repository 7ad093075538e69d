// The table-definition and table-record caches of the flow triggers behind the evaluation's `TableCaches`.
#pragma once

#include "service/cache/update.h"
#include "service/flow/expr/context.h"

namespace dms::flow::expr {

class ProcessTableCaches final : public TableCaches {
 public:
  // Borrows the caches, which outlive it.
  ProcessTableCaches(cache::EntryCache& tables, cache::EntryCache& records) : tables_(tables), records_(records) {}
  [[nodiscard]] Error GetTable(const dms::Context& ctx, redisdb::Client& cli,
                               interfaces::DataAquisitionClient& dataClient, const std::string& project,
                               const std::string& id, json::Value& result) override;
  [[nodiscard]] Error GetTableData(const dms::Context& ctx, redisdb::Client& cli,
                                   interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                   const std::string& tableID, const std::string& id, json::Value& result) override;

 private:
  cache::EntryCache& tables_;
  cache::EntryCache& records_;
};

}  // namespace dms::flow::expr
