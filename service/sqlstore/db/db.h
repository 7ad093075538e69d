// The data-access handle: a dialect, a connection pool and a statement log. Every statement runs under the caller's
// context; a transaction holds one connection for its whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/sqlstore/db/conn.h"
#include "service/sqlstore/db/log.h"
#include "service/sqlstore/db/pool.h"
#include "service/sqlstore/db/sql.h"

namespace dms::sqlstore::db {

// A column definition in the dialect's own type names.
struct ColumnDef {
  std::string name;
  std::string type;
  bool primary_key = false;
  bool not_null = false;
  bool auto_increment = false;
  std::optional<std::string> default_value;  // SQL text from the program's annotations
  std::string comment;
};

struct IndexDef {
  std::string name;
  bool unique = false;
  std::vector<std::pair<std::string, bool>> columns;  // column, descending
};

struct TableDesc {
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
};

struct InsertStmt {
  TableRef table;
  std::vector<std::string> columns;
  std::vector<std::vector<Param>> rows;
  // When set, a row whose key exists updates `update_columns` instead (an upsert).
  std::vector<std::string> conflict_keys;
  std::vector<std::string> update_columns;
};

struct Assignment {
  std::string column;
  Param value;
};

// "WHERE conditions required": updates and deletes without a condition are refused.
extern const Error ErrMissingWhereClause;
// Statements refused before they are sent: a name (filter, sort or projection key) holding a NUL, on both servers,
// and on PostgreSQL a text value holding one.
extern const Error ErrNulName;
extern const Error ErrNulText;

class Executor {
 public:
  using Loc = std::source_location;

  Executor(Dialect d, std::shared_ptr<StatementLog> log) : dialect_(d), log_(std::move(log)) {}
  virtual ~Executor() = default;

  Dialect dialect() const { return dialect_; }
  const StatementLog& log() const { return *log_; }

  // A rendered statement as it stands.
  Result<ResultSet> Run(const Context& ctx, const Statement& st, Loc where = Loc::current());
  // A raw statement built as a fragment.
  Result<ResultSet> Raw(const Context& ctx, const Fragment& f, Loc where = Loc::current());
  // A raw statement; the rows affected.
  Result<int64_t> Exec(const Context& ctx, const Fragment& f, Loc where = Loc::current());
  // Statements in order as one unit: each takes effect only if all of them do. On an error `failed` is the index
  // of the statement that failed. PostgreSQL takes them in one round trip, without BEGIN and COMMIT; elsewhere, and
  // inside a transaction, they run one after another.
  virtual Result<std::vector<ResultSet>> RunAll(const Context& ctx, const std::vector<Statement>& sts, size_t* failed,
                                                Loc where = Loc::current());

  // The statement of an insert.
  Statement InsertStatement(const InsertStmt& ins) const;

  // The scopes run on a copy of q.
  Result<ResultSet> Find(const Context& ctx, Query q, Loc where = Loc::current());
  // Find whose rows go to `sink` as they arrive (Conn::ExecEach); the result holds the columns alone.
  Result<ResultSet> FindEach(const Context& ctx, Query q, const RowSink& sink, Loc where = Loc::current());
  Result<int64_t> Count(const Context& ctx, Query q, Loc where = Loc::current());
  Result<int64_t> Insert(const Context& ctx, const InsertStmt& ins, Loc where = Loc::current());
  Result<int64_t> Update(const Context& ctx, const TableRef& t, const std::vector<Assignment>& set, const Cond& where,
                         Loc loc = Loc::current());
  Result<int64_t> Delete(const Context& ctx, const TableRef& t, const Cond& where, Loc loc = Loc::current());

  Result<bool> TableExists(const Context& ctx, const TableRef& t);
  // Creates the table, or adds missing columns, brings column types and nullability in line and adds missing
  // indexes.
  Error Migrate(const Context& ctx, const TableRef& t, const TableDesc& desc);

 protected:
  // The connection for one statement.
  virtual Result<Lease> Take(const Context& ctx) = 0;
  virtual Conn* Held() { return nullptr; }

 private:
  Result<ResultSet> RunOn(Conn* c, const Context& ctx, const Statement& st, const Loc& where,
                          const RowSink* sink = nullptr);
  Result<ResultSet> run(const Context& ctx, const Statement& st, Loc where, const RowSink* sink);

  Dialect dialect_;
  std::shared_ptr<StatementLog> log_;
};

struct Options {
  Dialect dialect = Dialect::kPostgres;
  ConnParams conn;
  int log_level = 0;
  bool debug = false;
  StatementLog::Sink log_sink;  // nullptr: standard output
};

class Tx;

class DB final : public Executor {
 public:
  // Opens the pool and probes it once. The failure is written to the statement log and returned. Destroying the
  // handle closes the pool.
  static Result<std::unique_ptr<DB>> Open(const Options& o, const Context& ctx = Context::Background());
  ~DB() override;

  Error Ping(const Context& ctx);
  void Close();
  Pool& pool() { return *pool_; }
  void SetDebug(bool on) { log_->SetDebug(on); }

  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  Result<std::vector<ResultSet>> RunAll(const Context& ctx, const std::vector<Statement>& sts, size_t* failed,
                                        Loc where = Loc::current()) override;

 protected:
  Result<Lease> Take(const Context& ctx) override { return pool_->Acquire(ctx); }

 private:
  DB(Dialect d, std::shared_ptr<StatementLog> log, std::shared_ptr<Canceller> c, std::unique_ptr<Pool> p)
      : Executor(d, log), log_(std::move(log)), canceller_(std::move(c)), pool_(std::move(p)) {}

  std::shared_ptr<StatementLog> log_;
  std::shared_ptr<Canceller> canceller_;
  std::unique_ptr<Pool> pool_;
};

// A transaction on one connection. Destroying it without Commit rolls back.
class Tx final : public Executor {
 public:
  Tx(Dialect d, std::shared_ptr<StatementLog> log, Lease lease)
      : Executor(d, std::move(log)), lease_(std::move(lease)) {}
  ~Tx() override;

  // Fails also when PostgreSQL answers the COMMIT with ROLLBACK: a statement inside failed and nothing was kept.
  Error Commit();
  Error Rollback();

 protected:
  Result<Lease> Take(const Context& ctx) override;
  Conn* Held() override { return lease_.get(); }

 private:
  friend class DB;
  Error Finish(const char* sql);
  Lease lease_;
  bool done_ = false;
};

}  // namespace dms::sqlstore::db
