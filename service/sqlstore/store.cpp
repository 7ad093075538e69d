/*
 * Classifies failed statements as a missing database, table or column or a stale cached plan, and
 * creates or alters what is missing so that the caller can go on. An error passes through the
 * Check functions; depending on the answer, CreateDB, CreateTable or UpdateTable runs, and both
 * table paths end in Migrate. The rest quotes column names, puts projection, order and page into a
 * query, and opens the pool a Store works on. All statements go through the one handle db_, whose
 * dialect picks the SQL and the error texts. Project ids are checked before they name a database
 * or schema in a DDL statement.
 */
#include "service/sqlstore/store.h"

#include <algorithm>
#include <cctype>

#include "service/errors/printf.h"
#include "service/logger/logger.h"

namespace dms::sqlstore {

namespace {

// "Error %d (%s): %s" or "Error %d: %s" -> number and message.
bool ParseMySQLText(std::string_view text, int& number, std::string_view& message) {
  // substr clamps its length, so a text shorter than six characters simply compares unequal.
  if (text.substr(0, 6) != "Error ") return false;
  size_t i = 6;
  int n = 0;
  size_t digits = 0;
  // The cast keeps isdigit defined for bytes above 127, which a plain char may hold as negative
  // values.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    n = n * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  if (text.substr(i, 2) == " (") {
    // Skips the SQLSTATE in parentheses. In "Error 1146 (42S02): Table ..." the digits end at 10,
    // "): " is found at 17, and the message starts at 20.
    size_t close = text.find("): ", i);
    if (close == std::string_view::npos) return false;
    i = close + 3;
  } else if (text.substr(i, 2) == ": ") {
    i += 2;
  } else {
    return false;
  }
  // The outputs are written only on success. message is a view into text, so the caller must keep
  // that string alive while it reads the message.
  number = n;
  message = text.substr(i);
  return true;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Store::Store(std::shared_ptr<db::Executor> handle) : db_(std::move(handle)) {}

// The limit follows the server's identifier length: 64 for MySQL, 63 for PostgreSQL.
Error Store::CheckProjectId(std::string_view projectId) const {
  if (dialect() == db::Dialect::kMySQL) return ValidateProjectId(projectId, 64);
  // PostgreSQL cuts names at 63 bytes, which would let two projects share a schema; names beginning with pg_ are
  // its own (pg_catalog, pg_toast, pg_temp_N ...).
  if (projectId.size() >= 3 && std::tolower(static_cast<unsigned char>(projectId[0])) == 'p' &&
      std::tolower(static_cast<unsigned char>(projectId[1])) == 'g' && projectId[2] == '_') {
    // The prefix is compared without regard to case, so PG_x is refused as well, while pgx goes on
    // to the general rule.
    return StoreError(errors::Plain("invalid project id"));
  }
  return ValidateProjectId(projectId, 63);
}

// Server errors are classified by their SQLSTATE or number; the message is read only for the name it holds.
// Errors that carry no server error (texts passed on from elsewhere) are matched by their text.
bool Store::CheckDBErr(std::string_view dbName, const Error& err) const {
  // A null error means the statement succeeded, so nothing is missing.
  if (!err) return false;
  if (const auto* e = err.As<db::SqlError>()) {
    if (db::Classify(err) != db::SqlErrorKind::kUndefinedDatabase) return false;
    // The name is compared too, so an error about another database does not count as this project
    // missing. The closing quote is part of the prefix: 'p1' does not match 'p10'.
    if (e->dialect == db::Dialect::kMySQL) return StartsWith(e->message, fmt::format("Unknown database '{}'", dbName));
    // Here the whole message must be equal, not just its start as for MySQL.
    return e->sqlstate == "3F000" && e->message == fmt::format("schema \"{}\" does not exist", dbName);
  }
  std::string text = err.Text();
  if (dialect() == db::Dialect::kMySQL) {
    int n = 0;
    std::string_view msg;
    return ParseMySQLText(text, n, msg) && n == 1049 && StartsWith(msg, fmt::format("Unknown database '{}'", dbName));
  }
  return Contains(text, fmt::format("ERROR: schema \"{}\" does not exist (SQLSTATE 3F000)", dbName));
}

// Only the kind of error counts here; unlike CheckDBErr, no name is compared, so the caller must
// know which table its statement addressed.
bool Store::CheckTableErr(const Error& err) const {
  if (!err) return false;
  if (err.As<db::SqlError>()) return db::Classify(err) == db::SqlErrorKind::kUndefinedTable;
  std::string text = err.Text();
  if (dialect() == db::Dialect::kMySQL) {
    int n = 0;
    std::string_view msg;
    return ParseMySQLText(text, n, msg) && n == 1146 && StartsWith(msg, "Table") && Contains(text, "doesn't exist");
  }
  return Contains(text, "ERROR: relation") && Contains(text, "does not exist (SQLSTATE 42P01)");
}

// True when adding the model's columns can help. MySQL reports the clause, so a column named only
// by the query's conditions or order is left out; for PostgreSQL each undefined column counts.
bool Store::CheckColumnErr(const Error& err) const {
  if (!err) return false;
  // Newer MariaDB servers name the clause instead of "field list": the lists of SELECT, INSERT and SET are
  // where a model's columns stand. A column missing in WHERE, ORDER BY and the like comes from the query.
  auto inModelList = [](std::string_view text) {
    return Contains(text, "in 'field list'") || Contains(text, "in 'SELECT'") || Contains(text, "in 'INSERT INTO'") ||
           Contains(text, "in 'SET'");
  };
  if (const auto* e = err.As<db::SqlError>()) {
    if (db::Classify(err) != db::SqlErrorKind::kUndefinedColumn) return false;
    return e->dialect != db::Dialect::kMySQL || inModelList(e->message);
  }
  std::string text = err.Text();
  if (dialect() == db::Dialect::kMySQL) {
    int n = 0;
    std::string_view msg;
    return ParseMySQLText(text, n, msg) && n == 1054 && StartsWith(msg, "Unknown column") && inModelList(text);
  }
  return Contains(text, "ERROR: column") && Contains(text, "does not exist (SQLSTATE 42703)");
}

// PostgreSQL raises this when a prepared statement's result columns have changed since it was
// planned, for example after a column was added. MySQL has no such error, hence the early false.
bool Store::CheckCacheErr(const Error& err) const {
  if (!err || dialect() == db::Dialect::kMySQL) return false;
  if (err.As<db::SqlError>()) return db::Classify(err) == db::SqlErrorKind::kCachedPlanChanged;
  return Contains(err.Text(), "ERROR: cached plan must not change result type (SQLSTATE 0A000)");
}

// Maps err to a fixed class value that callers can compare with. An error of no known class comes
// back unchanged, and so does null.
Error Store::CheckErr(std::string_view dbName, const Error& err) const {
  if (CheckDBErr(dbName, err)) return ErrDBNotExist;
  if (CheckTableErr(err)) return ErrTableNotExist;
  if (CheckColumnErr(err)) return ErrUnknownColumn;
  if (CheckCacheErr(err)) return ErrCachePlan;
  return err;
}

// Runs on the background context, so a cancelled request does not stop a CREATE or DROP. The
// affected row count is dropped, as DDL has no use for it.
Error Store::RawOnRoot(const db::Fragment& f) {
  Result<int64_t> r = db_->Exec(Context::Background(), f);
  return r.err ? StoreError(r.err) : nullptr;
}

// IF NOT EXISTS makes a repeated call succeed, which matters when several tasks find the same
// project missing.
Error Store::CreateDatabaseWithMySQL(std::string_view dbName) {
  if (Error err = CheckProjectId(dbName)) return err;
  return RawOnRoot(
      db::Fragment().Sql("CREATE DATABASE IF NOT EXISTS ").Ident(dbName).Sql(" DEFAULT CHARACTER SET utf8mb4"));
}

// Dropping a database that does not exist succeeds; its tables go with it.
Error Store::DropDatabaseWithMysql(std::string_view dbName) {
  if (Error err = CheckProjectId(dbName)) return err;
  return RawOnRoot(db::Fragment().Sql("DROP DATABASE IF EXISTS ").Ident(dbName));
}

Error Store::CreateSchemaWithPostgres(std::string_view schemaName) {
  if (Error err = CheckProjectId(schemaName)) return err;
  return RawOnRoot(db::Fragment().Sql("CREATE SCHEMA IF NOT EXISTS ").Ident(schemaName));
}

Error Store::DropSchemaWithPostgres(std::string_view schemaName) {
  if (Error err = CheckProjectId(schemaName)) return err;
  // Without CASCADE PostgreSQL refuses to drop a schema that still holds tables.
  return RawOnRoot(db::Fragment().Sql("DROP SCHEMA IF EXISTS ").Ident(schemaName).Sql(" CASCADE"));
}

Error Store::CreateDB(std::string_view dbName) {
  return dialect() == db::Dialect::kPostgres ? CreateSchemaWithPostgres(dbName) : CreateDatabaseWithMySQL(dbName);
}

Error Store::DropDB(std::string_view dbName) {
  return dialect() == db::Dialect::kPostgres ? DropSchemaWithPostgres(dbName) : DropDatabaseWithMysql(dbName);
}

// Null means either that err was about something else or that the database now exists. The caller
// cannot tell these apart and has to retry in both cases.
Error Store::CreateDBOnErr(std::string_view dbName, const Error& err) {
  if (!CheckDBErr(dbName, err)) return nullptr;
  return CreateDB(dbName);
}

// Brings the table in line with the columns the model describes for this dialect. The error is
// returned unwrapped, because CreateSchemaTable still has to classify it; the callers wrap it with
// StoreError.
Error Store::Migrate(const Context& ctx, std::string_view dbName, std::string_view tableName, const Model& model) {
  if (model.record() == nullptr) return errors::Plain("unsupported data type");
  return db_->Migrate(ctx, TableRef(dbName, tableName), model.record()->Describe(dialect(), tableName));
}

// Creates the table, and the database too if the first attempt shows that it is missing.
Error Store::CreateSchemaTable(const Context& ctx, std::string_view dbName, std::string_view tableName,
                               const Model& model) {
  if (Error err = CheckProjectId(dbName)) return err;
  Result<bool> exists = db_->TableExists(ctx, TableRef(dbName, tableName));
  // An existing table is left as it is, with no columns added; that is UpdateTable's work. A
  // failed lookup is not reported: the migration is tried anyway and gives the error that counts.
  if (!exists.err && exists.value()) return nullptr;
  Error err = Migrate(ctx, dbName, tableName, model);
  if (!err) return nullptr;
  if (Error e = CreateDBOnErr(dbName, err)) return e;
  // Also when no database was created: another task may have created the table meanwhile.
  err = Migrate(ctx, dbName, tableName, model);
  return err ? StoreError(err) : nullptr;
}

// A model without a record has no columns to build a table from, so nothing is done and null is
// returned, where Migrate would return an error.
Error Store::CreateTable(const Context& ctx, std::string_view dbName, std::string_view tableName, const Model& model) {
  if (model.record() == nullptr) return nullptr;
  return CreateSchemaTable(ctx, dbName, tableName, model);
}

Error Store::CreateEntityTable(const Context& ctx, std::string_view dbName, const Model& model) {
  if (model.record() == nullptr) return nullptr;
  if (!model.table_name()) return errors::Plain("格式不正确");
  return CreateEntitySchemaTable(ctx, dbName, model);
}

// Takes the table name from the model and tries once. Unlike CreateSchemaTable it does not create
// a missing database, so that failure reaches the caller.
Error Store::CreateEntitySchemaTable(const Context& ctx, std::string_view dbName, const Model& model) {
  if (!model.table_name()) return errors::Plain("格式不正确");
  if (Error err = CheckProjectId(dbName)) return err;
  const std::string& table = *model.table_name();
  Result<bool> exists = db_->TableExists(ctx, TableRef(dbName, table));
  if (!exists.err && exists.value()) return nullptr;
  Error err = Migrate(ctx, dbName, table, model);
  return err ? StoreError(err) : nullptr;
}

// Migrates without asking whether the table exists; this is how new model columns reach a table
// already in use.
Error Store::UpdateTable(const Context& ctx, std::string_view dbName, std::string_view tableName, const Model& model) {
  if (model.record() == nullptr) return nullptr;
  if (Error err = CheckProjectId(dbName)) return err;
  Error err = Migrate(ctx, dbName, tableName, model);
  return err ? StoreError(err) : nullptr;
}

Error Store::CheckErrAndCreate(const Context& ctx, std::string_view dbName, const Model& model, const Error& err) {
  if (!model.table_name()) return errors::Plain("格式不正确");
  return CheckSchemaErrAndCreate(ctx, dbName, model, err);
}

// The result tells the caller how to go on. Null: the database or table was missing and has been
// dealt with. ErrUnknownColumn: the columns were added, so the statement can run again. Anything
// else is the original error or the failure of the repair.
Error Store::CheckSchemaErrAndCreate(const Context& ctx, std::string_view dbName, const Model& model,
                                     const Error& err) {
  if (!model.table_name()) return errors::Plain("格式不正确");
  const std::string& table = *model.table_name();
  if (CheckDBErr(dbName, err)) {
    // A new database is empty, so the table has to follow at once.
    if (Error e = CreateDB(dbName)) return e;
    return CreateTable(ctx, dbName, table, model);
  }
  if (CheckTableErr(err)) return CreateTable(ctx, dbName, table, model);
  if (CheckColumnErr(err)) {
    if (Error e = UpdateTable(ctx, dbName, table, model)) return e;
    // Returned although the repair succeeded: null would look like the missing table case, and the
    // statement has not been rerun here.
    return ErrUnknownColumn;
  }
  return err;
}

std::string Store::GetTableName(std::string_view projectId, std::string_view tableName) const {
  return fmt::format("{}.{}", projectId, tableName);
}

db::TableRef Store::TableRef(std::string_view projectId, std::string_view tableName) const {
  return db::TableRef{std::string(projectId), std::string(tableName)};
}

// Removes quotes already present before adding the dialect's own, so a quoted name is not quoted
// twice. FilterKeys and queryOptionPage rely on this, as a key may pass through here in both.
std::string Store::GetField(std::string_view field) const {
  if (dialect() == db::Dialect::kMySQL) {
    while (!field.empty() && field.front() == '"') field.remove_prefix(1);
    while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    // The length test keeps a lone backtick from being taken as both the opening and the closing
    // quote.
    if (field.size() >= 2 && field.front() == '`' && field.back() == '`') field = field.substr(1, field.size() - 2);
  } else if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
    field = field.substr(1, field.size() - 2);
  }
  return db::QuoteIdent(dialect(), field);
}

// For a time value the column is turned into text down to the second, so that it can be compared
// with a time given as text. Other values use the plain quoted column.
std::string Store::GetFieldByValue(std::string_view field, const json::Value& value) const {
  if (!IsTimeValue(value)) return GetField(field);
  // Each %% is one % after sprintf, so MySQL receives '%Y-%m-%d %H:%i:%s', which has the same
  // layout as the PostgreSQL pattern below.
  if (dialect() == db::Dialect::kMySQL)
    return fmt::sprintf("DATE_FORMAT(%s,'%%Y-%%m-%%d %%H:%%i:%%s')", GetField(field));
  return fmt::sprintf("to_char(%s,'YYYY-MM-DD HH24:MI:SS')", GetField(field));
}

namespace {

// Keeps the keys that are columns of the record, or quotes every key when the model is no record.
json::Value& FilterKeys(const Store& s, const Model& model, json::Value& m) {
  // Null means that no map was given and stays null.
  if (!m.is_object()) return m;
  json::Value out = json::Value::object();
  const db::TableInfo* info = model.record();
  for (auto& [k, v] : m.items()) {
    if (info == nullptr) {
      // Keys that differ only in their quotes become one entry here, and the later value wins.
      out[s.GetField(k)] = std::move(v);
    } else if (std::find(info->named_columns.begin(), info->named_columns.end(), k) != info->named_columns.end()) {
      // Keys must match a column exactly; others are dropped without an error. A select expression
      // is no column name, so with a record model it has to be added to the projection after this
      // step.
      out[k] = std::move(v);
    }
  }
  // The values were moved out above, so the old map must be replaced before anyone reads it.
  m = std::move(out);
  return m;
}

}  // namespace

json::Value& Store::filterProject(const Model& model, json::Value& project) const {
  return FilterKeys(*this, model, project);
}

json::Value& Store::filterSort(const Model& model, json::Value& sort) const { return FilterKeys(*this, model, sort); }

// Reads the working copy project, not Project, so the caller has to fill it first. Keys become SQL
// text here, and a null option leaves the statement unchanged.
void Store::queryOptionPage(db::Query& stmt, const QueryOption* option) const {
  if (option == nullptr) return;
  const QueryOption& o = *option;
  if (HasEntries(o.project)) {
    for (const auto& [k, v] : o.project.items()) {
      if (IsExpressionMark(v)) {
        // An expression such as COUNT(*) would become a column name if it were quoted.
        stmt.SelectExpr(db::Fragment(k));
      } else {
        stmt.SelectExpr(db::Fragment(GetField(k)));
      }
    }
  }
  if (HasEntries(o.Sort)) {
    for (const auto& [k, v] : o.Sort.items()) {
      if (!v.is_number()) continue;
      double d = v.get<double>();
      // Read as a double so that 1 and 1.0 both mean ascending. Values other than 1 and -1 add no
      // ORDER BY term.
      if (d == 1) {
        stmt.OrderBy(db::Fragment(GetField(k) + " asc"));
      } else if (d == -1) {
        stmt.OrderBy(db::Fragment(GetField(k) + " desc"));
      }
    }
  }
  // Skip 20 with Limit 10 gives rows 21 to 30. Skip without Limit adds nothing, as MySQL has no
  // OFFSET without a LIMIT.
  if (o.Skip) {
    if (*o.Skip >= 0 && o.Limit && *o.Limit >= 0) {
      stmt.Offset(*o.Skip);
      stmt.Limit(*o.Limit);
    }
  } else if (o.Limit && *o.Limit >= 0) {
    stmt.Limit(*o.Limit);
  }
}

std::vector<std::string> GetColumns(const Model& model) {
  if (model.direct_record() == nullptr) return {};
  return model.direct_record()->named_columns;
}

Result<std::unique_ptr<db::DB>> New(const Config& cfg) {
  std::string type = cfg.DBType;
  // Lowercasing lets "MySQL" or "Postgres" in a Config match the names below.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  db::Options o;
  if (type == "mysql") {
    o.dialect = db::Dialect::kMySQL;
  } else if (type == "postgres") {
    o.dialect = db::Dialect::kPostgres;
  } else {
    return errors::New("unknown db");
  }
  o.conn = cfg.Conn;
  // The DSN is parsed only when no host is set; otherwise the fields of Conn count and the DSN is
  // ignored.
  if (o.conn.host.empty()) {
    Error err = o.dialect == db::Dialect::kMySQL ? ParseMySQLDSN(cfg.DSN, o.conn) : ParsePostgresDSN(cfg.DSN, o.conn);
    if (err) {
      // No handle exists yet to log through, so a temporary log with the configured level and sink
      // reports the failure.
      db::StatementLog(static_cast<int>(cfg.LogLevel), cfg.LogSink).Failure(err.Text());
      return err;
    }
  }
  o.log_level = static_cast<int>(cfg.LogLevel);
  o.log_sink = cfg.LogSink;
  Result<std::unique_ptr<db::DB>> opened = db::DB::Open(o);
  if (opened.err) return opened.err;
  std::unique_ptr<db::DB> handle = std::move(opened.value());
  if (cfg.Debug) handle->SetDebug(true);
  // Closing our pool cannot fail ("sqlstore db close error: %s" has nothing to report): the handle's destructor
  // closes it, here on a failed ping as at shutdown.
  if (Error err = handle->Ping(Context::Background())) {
    return errors::New(fmt::sprintf("sqlstore db ping err: %s", err.Text()));
  }
  // The pool is set up only once the server has answered. MaxLifetime is in seconds.
  handle->pool().SetMaxIdleConns(static_cast<int>(cfg.MaxIdleConns));
  handle->pool().SetMaxOpenConns(static_cast<int>(cfg.MaxOpenConns));
  handle->pool().SetConnMaxLifetime(std::chrono::seconds(cfg.MaxLifetime));
  return handle;
}

Result<std::unique_ptr<Client>> NewDB(const DBConfig& c) {
  Config cfg;
  if (c.DBType == "mysql") {
    cfg.DSN = c.MySQL.DSN();
    cfg.Conn.host = c.MySQL.Host;
    cfg.Conn.port = static_cast<int>(c.MySQL.Port);
    cfg.Conn.user = c.MySQL.User;
    cfg.Conn.password = c.MySQL.Password;
    cfg.Conn.dbname = c.MySQL.DBName;
    // The parser wants a complete DSN, so the parameters are appended to a fixed address. Only
    // charset and timeout are taken from the result; if parsing fails, both keep their defaults.
    db::ConnParams fromParams;
    // Charset and timeout come from the parameters text.
    if (!ParseMySQLDSN("@tcp(h:1)/?" + c.MySQL.Parameters, fromParams)) {
      cfg.Conn.charset = fromParams.charset;
      cfg.Conn.connect_timeout_s = fromParams.connect_timeout_s;
    }
  } else if (c.DBType == "postgres") {
    cfg.DSN = c.Postgres.DSN();
    cfg.Conn.host = c.Postgres.Host;
    cfg.Conn.port = static_cast<int>(c.Postgres.Port);
    cfg.Conn.user = c.Postgres.User;
    cfg.Conn.password = c.Postgres.Password;
    cfg.Conn.dbname = c.Postgres.DBName;
    cfg.Conn.sslmode = c.Postgres.SSLMode;
    cfg.Conn.application_name = "driver";
  } else {
    return errors::New("unknown db");
  }
  // Besides giving a default, this guarantees that New sees a host and uses the fields set above
  // instead of parsing the DSN.
  if (cfg.Conn.host.empty()) cfg.Conn.host = "localhost";
  cfg.Debug = c.Debug;
  cfg.LogLevel = c.LogLevel;
  cfg.DBType = c.DBType;
  cfg.MaxLifetime = c.MaxLifetime;
  cfg.MaxOpenConns = c.MaxOpenConns;
  cfg.MaxIdleConns = c.MaxIdleConns;
  cfg.TablePrefix = c.TablePrefix;
  Result<std::unique_ptr<db::DB>> handle = New(cfg);
  if (handle.err) return handle.err;
  // The unique handle becomes the store's shared one, so the pool lives as long as the store or
  // anyone who copied Handle().
  auto store = std::make_unique<Store>(std::move(handle.value()));
  // Zero or a negative number of seconds selects kDefaultListTimeout, so a list cannot be left
  // unbounded by configuration.
  store->SetListTimeout(std::chrono::seconds(c.ListTimeout));
  return std::unique_ptr<Client>(std::move(store));
}

}  // namespace dms::sqlstore
