// The per-project relational store: one MySQL database or PostgreSQL schema per project, named by the project id.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/sqlstore/config.h"
#include "service/sqlstore/db/db.h"
#include "service/sqlstore/db/model.h"
#include "service/sqlstore/errors.h"
#include "service/sqlstore/filter.h"
#include "service/sqlstore/item.h"
#include "service/sqlstore/query_option.h"

namespace dms::sqlstore {

using db::Model;

// The operations without self-repair; what a transaction's callback receives.
// Data operations address the table `tableId` in the database or schema `projectId`; counts are 0 with every
// error. `id` is compared with the column id; results are filled by reads.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;
  virtual Error CheckErr(std::string_view dbName, const Error& err) const = 0;
  virtual Result<int64_t> Create(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                 const Model& row) = 0;
  virtual Error CreateDB(std::string_view dbName) = 0;
  virtual Error CreateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            const Model& model) = 0;
  virtual Error DeleteByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                           std::string_view id) = 0;
  virtual Result<int64_t> DeleteFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                       QueryOption option) = 0;
  virtual Error DropDB(std::string_view dbName) = 0;
  virtual Error Find(const Context& ctx, std::string_view projectId, std::string_view tableId, std::string_view id,
                     const Model& result) = 0;
  virtual Result<int64_t> FindCount(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                    QueryOption option) = 0;
  virtual Result<int64_t> FindMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                   QueryOption option, const Model& result) = 0;
  virtual std::string GetField(std::string_view field) const = 0;
  virtual Result<int64_t> Replace(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                  std::string_view id, const Item& item) = 0;
  virtual Result<int64_t> ReplaceMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                      QueryOption option, const Item& item) = 0;
  virtual Result<int64_t> ReplaceOne(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                     const Item& item) = 0;
  virtual Result<int64_t> Update(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                 std::string_view id, const Item& item) = 0;
  virtual Result<int64_t> UpdateMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                     QueryOption option, const Item& item) = 0;
  virtual Result<int64_t> UpdateOne(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                    const Item& item) = 0;
  virtual Error UpdateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            const Model& model) = 0;
};

// The operations with self-repair: a missing project or table answers empty or not found (Save creates it), a
// missing column is added from the caller's model and the statement runs once more.
class Client : public SimpleClient {
 public:
  using TxFunc = std::function<Error(SimpleClient& tx)>;

  virtual Result<int64_t> Count(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                QueryOption option, const Model& model) = 0;
  virtual Error FindByID(const Context& ctx, std::string_view projectId, std::string_view tableId, std::string_view id,
                         const Model& result) = 0;
  virtual Result<int64_t> FindFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                     QueryOption option, const Model& result) = 0;
  virtual Result<int64_t> FindFilterTable(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                          QueryOption option, const Model& result, const ColumnMap& columns) = 0;
  virtual Result<int64_t> ReplaceByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                      std::string_view id, const Item& item) = 0;
  virtual Result<int64_t> ReplaceFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                        QueryOption option, const Item& item) = 0;
  virtual Result<int64_t> ReplaceModel(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                       const Item& item) = 0;
  virtual Result<int64_t> Save(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               const Model& row) = 0;
  // Runs fn inside one transaction: rolled back when fn returns an error or throws, committed otherwise. ctx
  // bounds the wait for the transaction's connection.
  virtual Error Transaction(const Context& ctx, const TxFunc& fn) = 0;
  // One row of CreateAll.
  struct NewRow {
    std::string_view projectId;
    std::string_view tableId;
    const Model* row = nullptr;
  };
  // Inserts the rows in order, each only if all of them are, without self-repair; `failed` gets the index of the
  // row that failed. The store sends them in one round trip where its server allows.
  virtual Error CreateAll(const Context& ctx, const std::vector<NewRow>& rows, size_t* failed);
  virtual Result<int64_t> UpdateByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                     std::string_view id, const Item& item) = 0;
  virtual Result<int64_t> UpdateFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                       QueryOption option, const Item& item) = 0;
  virtual Result<int64_t> UpdateModel(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                      const Item& item) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

class Store final : public Client {
 public:
  explicit Store(std::shared_ptr<db::Executor> handle);

  // How long one list query (FindMany, FindManyTable) may run, well under a request's deadline and under the end
  // actions' own bound (a command's log row waiting for a connection then gets one in time): one project's slow
  // lists then give the connections they hold back in time. Beyond it the list fails with ErrListTimeout.
  static constexpr std::chrono::milliseconds kDefaultListTimeout = std::chrono::seconds(8);
  void SetListTimeout(std::chrono::milliseconds d) { list_timeout_ = d.count() > 0 ? d : kDefaultListTimeout; }

  // The data-access handle (the root handle or a transaction's).
  db::Executor* DB() const { return db_.get(); }
  const std::shared_ptr<db::Executor>& Handle() const { return db_; }
  db::Dialect dialect() const { return db_->dialect(); }

  // Classification: a class value, or err itself.
  Error CheckErr(std::string_view dbName, const Error& err) const override;
  bool CheckDBErr(std::string_view dbName, const Error& err) const;
  bool CheckTableErr(const Error& err) const;
  bool CheckColumnErr(const Error& err) const;
  bool CheckCacheErr(const Error& err) const;

  // Databases and schemas; statements run without the caller's context.
  Error CreateDB(std::string_view dbName) override;
  Error DropDB(std::string_view dbName) override;
  Error CreateDatabaseWithMySQL(std::string_view dbName);
  Error DropDatabaseWithMysql(std::string_view dbName);
  Error CreateSchemaWithPostgres(std::string_view schemaName);
  Error DropSchemaWithPostgres(std::string_view schemaName);
  Error CreateDBOnErr(std::string_view dbName, const Error& err);

  // Tables.
  Error CreateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                    const Model& model) override;
  Error CreateSchemaTable(const Context& ctx, std::string_view dbName, std::string_view tableName, const Model& model);
  Error CreateEntityTable(const Context& ctx, std::string_view dbName, const Model& model);
  Error CreateEntitySchemaTable(const Context& ctx, std::string_view dbName, const Model& model);
  Error UpdateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                    const Model& model) override;
  Error CheckErrAndCreate(const Context& ctx, std::string_view dbName, const Model& model, const Error& err);
  Error CheckSchemaErrAndCreate(const Context& ctx, std::string_view dbName, const Model& model, const Error& err);

  // Names and the page step.
  // "project.table"; statements write it as two quoted identifiers (see TableRef).
  std::string GetTableName(std::string_view projectId, std::string_view tableName) const;
  db::TableRef TableRef(std::string_view projectId, std::string_view tableName) const;
  std::string GetField(std::string_view field) const override;
  std::string GetFieldByValue(std::string_view field, const json::Value& value) const;
  json::Value& filterProject(const Model& model, json::Value& project) const;
  json::Value& filterSort(const Model& model, json::Value& sort) const;
  void queryOptionPage(db::Query& stmt, const QueryOption* option) const;

  // The project id rule of this dialect.
  Error CheckProjectId(std::string_view projectId) const;

  // Data operations (client_ops.cpp).
  Result<int64_t> Create(const Context& ctx, std::string_view projectId, std::string_view tableId,
                         const Model& row) override;
  Error DeleteByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                   std::string_view id) override;
  Result<int64_t> DeleteFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               QueryOption option) override;
  Error Find(const Context& ctx, std::string_view projectId, std::string_view tableId, std::string_view id,
             const Model& result) override;
  Result<int64_t> FindCount(const Context& ctx, std::string_view projectId, std::string_view tableId,
                            QueryOption option) override;
  Result<int64_t> FindMany(const Context& ctx, std::string_view projectId, std::string_view tableId, QueryOption option,
                           const Model& result) override;
  Result<int64_t> Replace(const Context& ctx, std::string_view projectId, std::string_view tableId, std::string_view id,
                          const Item& item) override;
  Result<int64_t> ReplaceMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                              QueryOption option, const Item& item) override;
  // A failure is the data-access layer's error itself.
  Result<int64_t> ReplaceOne(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             const Item& item) override;
  Result<int64_t> Update(const Context& ctx, std::string_view projectId, std::string_view tableId, std::string_view id,
                         const Item& item) override;
  Result<int64_t> UpdateMany(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             QueryOption option, const Item& item) override;
  Result<int64_t> UpdateOne(const Context& ctx, std::string_view projectId, std::string_view tableId,
                            const Item& item) override;

  Result<int64_t> Count(const Context& ctx, std::string_view projectId, std::string_view tableId, QueryOption option,
                        const Model& model) override;
  Error FindByID(const Context& ctx, std::string_view projectId, std::string_view tableId, std::string_view id,
                 const Model& result) override;
  Result<int64_t> FindFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             QueryOption option, const Model& result) override;
  Result<int64_t> FindFilterTable(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                  QueryOption option, const Model& result, const ColumnMap& columns) override;
  Result<int64_t> ReplaceByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                              std::string_view id, const Item& item) override;
  Result<int64_t> ReplaceFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                QueryOption option, const Item& item) override;
  Result<int64_t> ReplaceModel(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               const Item& item) override;
  Result<int64_t> Save(const Context& ctx, std::string_view projectId, std::string_view tableId,
                       const Model& row) override;
  Error Transaction(const Context& ctx, const TxFunc& fn) override;
  Error CreateAll(const Context& ctx, const std::vector<NewRow>& rows, size_t* failed) override;
  Result<int64_t> UpdateByID(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             std::string_view id, const Item& item) override;
  Result<int64_t> UpdateFilter(const Context& ctx, std::string_view projectId, std::string_view tableId,
                               QueryOption option, const Item& item) override;
  Result<int64_t> UpdateModel(const Context& ctx, std::string_view projectId, std::string_view tableId,
                              const Item& item) override;

  // Store only. `where` is program text with "?" placeholders for `values`; failures are the data-access layer's
  // errors themselves.
  Error FindWhere(const Context& ctx, std::string_view projectId, std::string_view tableId, const Model& result,
                  std::string_view where, std::vector<db::Param> values);
  Result<int64_t> CountWhere(const Context& ctx, std::string_view projectId, std::string_view tableId,
                             std::string_view where, std::vector<db::Param> values);
  // The list flow for tables described by a column map; works on the option it is given.
  Result<int64_t> FindManyTable(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                QueryOption& option, const Model& result, const ColumnMap& columns);
  // FindFilter, repairing columns from `model` on a missing-column class only.
  Result<int64_t> FindManyWithType(const Context& ctx, std::string_view projectId, std::string_view tableId,
                                   QueryOption option, const Model& model, const Model& result);

 private:
  Error Migrate(const Context& ctx, std::string_view dbName, std::string_view tableName, const Model& model);
  Error RawOnRoot(const db::Fragment& f);

  std::shared_ptr<db::Executor> db_;
  std::chrono::milliseconds list_timeout_ = kDefaultListTimeout;
};

// Opens the store from the `Orm` section; destroying the store closes the database.
Result<std::unique_ptr<Client>> NewDB(const DBConfig& cfg);
// Opens the data-access handle; destroying it closes the pool.
Result<std::unique_ptr<db::DB>> New(const Config& cfg);

// The model's column names ("column:" settings) in field order; empty for anything but a record or a reference to
// one.
std::vector<std::string> GetColumns(const Model& model);

}  // namespace dms::sqlstore
