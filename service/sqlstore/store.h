// The per-project relational store: one MySQL database or PostgreSQL schema per project, named by the project id.
#pragma once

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
#include "service/sqlstore/query_option.h"

namespace dms::sqlstore {

using db::Model;
using CleanupFunc = std::function<void()>;

// The operations without self-repair; what a transaction's callback receives.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;
  virtual Error CheckErr(std::string_view dbName, const Error& err) const = 0;
  virtual Error CreateDB(std::string_view dbName) = 0;
  virtual Error CreateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            const Model& model) = 0;
  virtual Error DropDB(std::string_view dbName) = 0;
  virtual std::string GetField(std::string_view field) const = 0;
  virtual Error UpdateTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                            const Model& model) = 0;
};

class Client : public SimpleClient {};
using ClientPtr = std::shared_ptr<Client>;

class Store final : public Client {
 public:
  explicit Store(std::shared_ptr<db::Executor> handle);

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

 private:
  Error Migrate(const Context& ctx, std::string_view dbName, std::string_view tableName, const Model& model);
  Error RawOnRoot(const db::Fragment& f);

  std::shared_ptr<db::Executor> db_;
};

// Opens the store from the `Orm` section. On failure only the error is set.
std::tuple<ClientPtr, CleanupFunc, Error> NewDB(const DBConfig& cfg);
// Opens the data-access handle.
std::tuple<std::shared_ptr<db::DB>, CleanupFunc, Error> New(const Config& cfg);

// The model's column names ("column:" settings) in field order; empty for anything but a record or a reference to
// one.
std::vector<std::string> GetColumns(const Model& model);

}  // namespace dms::sqlstore
