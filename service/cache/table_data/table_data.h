// Table records read through the caller's in-process cache (60 s), the Redis hash "<project>:<table id>" (field: the
// record id's text) and the platform's table-data service.
#pragma once

#include <memory>
#include <string>

#include "service/cache/update.h"
#include "service/interfaces/interfaces.h"

namespace dms::cache::table_data {

using TableData = Entry;

// The record, shared read-only with every other caller of the entry. `idRaw` is any scalar; its decimal or text
// form addresses the entry, the hash field and the platform call, so 12 and "12" are the same record.
Result<std::shared_ptr<const json::Value>> Get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                                               interfaces::DataAquisitionClient& dataClient, const std::string& project,
                                               const std::string& tableName, const json::Value& idRaw);

// The same record decoded into the caller's own variable.
template <class T>
[[nodiscard]] Error Get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                        interfaces::DataAquisitionClient& dataClient, const std::string& project,
                        const std::string& tableName, const json::Value& idRaw, T* result);

namespace detail {
Result<ReadOutcome> get(const Context& ctx, EntryCache& local, redisdb::Client& cli,
                        interfaces::DataAquisitionClient& dataClient, const std::string& project,
                        const std::string& tableName, const json::Value& idRaw, const Check& check);
}  // namespace detail

// The write-back of a read: the one field, and a failure when Redis did not confirm it.
[[nodiscard]] Error set(const Context& ctx, redisdb::Client& cli, const std::string& project,
                        const std::string& tableName, const json::Value& idRaw, const std::string& dataBytes);

template <class T>
Error Get(const Context& ctx, EntryCache& local, redisdb::Client& cli, interfaces::DataAquisitionClient& dataClient,
          const std::string& project, const std::string& tableName, const json::Value& idRaw, T* result) {
  Check check;
  if (result != nullptr) check = [result](const std::string& text) { return json::Unmarshal(text, *result); };
  auto out = detail::get(ctx, local, cli, dataClient, project, tableName, idRaw, check);
  if (out.err) return out.err;
  return DecodeHit(out.value(), result);
}

}  // namespace dms::cache::table_data
