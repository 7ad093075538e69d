// The stores of the five driver tables in each project's relational database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codes/codes.h"
#include "internal/model/entity/entity.h"
#include "internal/model/model/stores.h"
#include "service/context/context.h"
#include "service/entitys/user.h"
#include "service/errors/errors.h"
#include "service/redisdb/redisdb.h"
#include "service/sqlstore/query_option.h"
#include "service/sqlstore/store.h"

namespace dms::model {

inline const std::string DriverEventTable(entity::DriverEvent::TableName());
inline const std::string DriverInstanceTable(entity::DriverInstance::TableName());
inline const std::string DriverInstructTable(entity::DriverInstruct::TableName());
inline const std::string DriverInstructLogTable(entity::DriverInstructLog::TableName());
inline const std::string DriverInstructRelationTable(entity::DriverInstructRelation::TableName());

// Reads "YYYY-MM-DD hh:mm:ss" texts of the filter's "time" map as local times, in place. The answer is the
// parse error.
[[nodiscard]] Error ConvertFilterTimes(sqlstore::QueryOption& query);

// A new object id: 12 bytes (seconds, process-random bytes, a counter) as 24 lower-case hex digits.
std::string NewObjectID();

// Create, Update, Replace, Delete, Get and Query of one table; `Row` names its columns. It is the table's `Port`,
// the interface its business object holds.
template <class Row, class Port = RowStore<Row>>
class TableStore : public Port {
 public:
  // Borrows the clients, which outlive the store; the Redis client may be absent.
  TableStore(sqlstore::Client& db, redisdb::Client* redis, int64_t empty_code)
      : DB(&db), RedisDB(redis), empty_code_(empty_code) {}

  // An empty ID gets a new one, written into `row` also when the save then fails.
  [[nodiscard]] Error Create(const Context& ctx, std::string_view dbName, Row* row) override;
  [[nodiscard]] Result<int64_t> Update(const Context& ctx, std::string_view dbName, std::string_view id,
                                       Row& row) override;
  [[nodiscard]] Result<int64_t> Replace(const Context& ctx, std::string_view dbName, std::string_view id,
                                        Row& row) override;
  [[nodiscard]] Error Delete(const Context& ctx, std::string_view dbName, std::string_view id) override;
  // No row with the id gives an empty row and no error.
  [[nodiscard]] Result<Row> Get(const Context& ctx, std::string_view dbName, std::string_view id) override;

  sqlstore::Client* DB;
  redisdb::Client* RedisDB;

 protected:
  [[nodiscard]] Result<Page<Row>> QueryRows(const Context& ctx, std::string_view dbName,
                                            const sqlstore::QueryOption& query) const;
  static const std::string& Table();

 private:
  int64_t empty_code_;
};

class DriverEvent : public TableStore<entity::DriverEvent> {
 public:
  DriverEvent(sqlstore::Client& db, redisdb::Client* redis) : TableStore(db, redis, codes::kEventEmpty) {}
  // Time texts of the filter's "time" entry are read as local times first.
  [[nodiscard]] Result<Page<entity::DriverEvent>> Query(const Context& ctx, std::string_view dbName,
                                                        const sqlstore::QueryOption& query) override;
  // Query, each row handed on as it is read from the result and then released.
  [[nodiscard]] Result<int64_t> QueryEach(const Context& ctx, std::string_view dbName,
                                          const sqlstore::QueryOption& query,
                                          const std::function<Error(entity::DriverEvent&)>& each) override;
};

class DriverInstruct : public TableStore<entity::DriverInstruct> {
 public:
  DriverInstruct(sqlstore::Client& db, redisdb::Client* redis) : TableStore(db, redis, codes::kInstructEmpty) {}
  // Time texts as for events; without grouping the id is always read.
  [[nodiscard]] Result<Page<entity::DriverInstruct>> Query(const Context& ctx, std::string_view dbName,
                                                           const sqlstore::QueryOption& query) override;
  // Query, each row handed on as it is read from the result and then released.
  [[nodiscard]] Result<int64_t> QueryEach(const Context& ctx, std::string_view dbName,
                                          const sqlstore::QueryOption& query,
                                          const std::function<Error(entity::DriverInstruct&)>& each) override;
};

class DriverInstructLog : public TableStore<entity::DriverInstructLog, InstructLogStore> {
 public:
  DriverInstructLog(sqlstore::Client& db, redisdb::Client* redis) : TableStore(db, redis, codes::kInstructLogEmpty) {}
  [[nodiscard]] Result<Page<entity::DriverInstructLog>> Query(const Context& ctx, std::string_view dbName,
                                                              const sqlstore::QueryOption& query) override;
  [[nodiscard]] Result<int64_t> QueryEach(const Context& ctx, std::string_view dbName,
                                          const sqlstore::QueryOption& query,
                                          const std::function<Error(entity::DriverInstructLog&)>& each) override;
  [[nodiscard]] Result<Page<entity::DriverInstructRelation>> QueryRelations(
      const Context& ctx, std::string_view dbName, const sqlstore::QueryOption& query) override;
  [[nodiscard]] Error CreateInstructLogRelation(const Context& ctx, std::string_view dbName,
                                                entity::DriverInstructRelation* relation) override;
  [[nodiscard]] Error CreateInstructWithRelation(const Context& ctx, std::string_view dbName,
                                                 entity::DriverInstruct& instruct,
                                                 entity::DriverInstructRelation& relation,
                                                 bool* relationFailed) override;
};

class DriverInstance : public TableStore<entity::DriverInstance, InstanceStore> {
 public:
  // The user lookup is borrowed too and may be absent.
  DriverInstance(sqlstore::Client& db, redisdb::Client* redis, UserQuerier* users)
      : TableStore(db, redis, codes::kInstanceEmpty), GrpcClient(users) {}

  [[nodiscard]] Error CheckID(const Context& ctx, std::string_view dbName, const std::string& id) override;
  [[nodiscard]] Error CheckName(const Context& ctx, std::string_view dbName, const std::string& id,
                                const std::string& name) override;
  // Rewrites the caller's projection in place and attaches the users asked for with one platform call.
  [[nodiscard]] Result<Page<entity::DriverInstanceSchema>> Query(const Context& ctx, std::string_view dbName,
                                                                 sqlstore::QueryOption& query) override;

  UserQuerier* GrpcClient;
};

}  // namespace dms::model
