// One server connection of either dialect, and the errors the servers report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/sqlstore/db/sql.h"
#include "service/sqlstore/db/value.h"

namespace dms::sqlstore::db {

// How a column's values read back.
enum class ColumnType { kText, kBool, kInt, kFloat, kTime, kJson, kBytes };

// Result of one statement. Values are the servers' text forms; nullopt is NULL.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<ColumnType> types;
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t affected = -1;  // rows changed by a write, -1 for reads
  std::string tag;        // PostgreSQL's command tag ("COMMIT", "ROLLBACK", "UPDATE 3" ...); empty on MySQL
};

// Where and how to log in. Kept in memory only; never written to a log or an error.
struct ConnParams {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;              // PostgreSQL
  std::string application_name;     // PostgreSQL
  std::string charset = "utf8mb4";  // MySQL
  int connect_timeout_s = 10;
};

// A failure reported by a server or its client library.
//   MySQL:      "Error %d (%s): %s" (number, SQLSTATE, message), "Error %d: %s" without a SQLSTATE
//   PostgreSQL: "<severity>: <message> (SQLSTATE xxxxx)", or the library's own text for connection failures
//   MySQL without a number and SQLSTATE (the client's or the context's error): the message alone
class SqlError final : public ErrorValue {
 public:
  SqlError(Dialect d, int number, std::string sqlstate, std::string severity, std::string message, bool canceled,
           bool broken);
  std::string Text() const override { return text_; }

  const Dialect dialect;
  const int number;  // MySQL error number; 0 on PostgreSQL
  const std::string sqlstate;
  const std::string severity;
  const std::string message;
  const bool canceled;  // the statement was stopped because its context ended
  const bool broken;    // the connection is unusable afterwards

 private:
  std::string text_;
};

// Whether `err` says that a statement was stopped because its context ended.
bool IsCanceled(const Error& err);

// A statement stopped because `ctx` ended, either dialect alike: the context's own error with what it meant for the
// statement ("context deadline exceeded: the statement took longer than its request's time"), never the server's
// wording of the cancel.
Error StoppedError(Dialect d, const Context& ctx, bool broken = false);

// What a server error means, read from the SQLSTATE (PostgreSQL) or the error number (MariaDB/MySQL), never from
// the message text, which changes with the server's version and language.
enum class SqlErrorKind {
  kNone,                 // no error, or not a database error
  kOther,                // a database error of none of the kinds below
  kUniqueViolation,      // 23505 / 1062, 1586
  kForeignKeyViolation,  // 23503 / 1216, 1217, 1451, 1452
  kNotNullViolation,     // 23502 / 1048, 1364
  kUndefinedDatabase,    // 3D000, 3F000 (a schema stands for a database there) / 1049
  kUndefinedTable,       // 42P01 / 1146
  kUndefinedColumn,      // 42703 / 1054
  kDuplicateTable,       // 42P07 / 1050
  kSyntax,               // 42601 / 1064
  kDeadlock,             // 40P01 / 1213
  kSerialization,        // 40001 (MariaDB reports conflicts as deadlocks)
  kLockTimeout,          // 55P03 / 1205
  kTimeout,              // 57014 from a server-side timeout / 1969, 3024
  kCanceled,             // the statement was stopped because its context ended
  kConnectionLost,       // class 08, 57P01-57P03, a broken connection / 2002, 2003, 2006, 2013, 2055, 1053, 1927
  kCachedPlanChanged,    // 0A000 "cached plan must not change result type"
};

// The kind of the first SqlError in the chain of `err`.
SqlErrorKind Classify(const Error& err);
// The kind of a PostgreSQL SQLSTATE, or of a MariaDB/MySQL error number.
SqlErrorKind ClassifyPostgres(std::string_view sqlstate, std::string_view message);
SqlErrorKind ClassifyMySQL(int number);

class Canceller;

// Takes the rows of a read a few at a time, as they arrive: `batch` holds the columns, their types and the rows
// read since the last call, which the sink may use up (they are dropped afterwards). An error stops the read.
using RowSink = std::function<Error(ResultSet& batch)>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement under ctx: when ctx ends, the server is asked to stop it.
  virtual Result<ResultSet> Exec(const Context& ctx, const Statement& st) = 0;
  // Runs `sts` in order as one unit in one round trip: each takes effect only if all of them do, and the first
  // failure skips the rest; `failed` gets its index. A connection that cannot do so answers ErrNoPipeline and sends
  // nothing.
  virtual Result<std::vector<ResultSet>> ExecAll(const Context& ctx, const std::vector<Statement>& sts, size_t* failed);
  // Exec for a read whose rows go to `sink` as the server sends them, so that a long answer is never held whole;
  // the result holds the columns alone. The sink's error ends the statement and is the result. This form holds
  // the whole answer first.
  virtual Result<ResultSet> ExecEach(const Context& ctx, const Statement& st, const RowSink& sink);
  // False once the connection failed in a way that makes it unusable.
  virtual bool Usable() const = 0;
  Clock::time_point created_at() const { return created_; }

 protected:
  Clock::time_point created_ = Clock::now();
};
using ConnPtr = std::unique_ptr<Conn>;

// The answer of a connection that cannot run statements as one unit in one round trip.
extern const Error ErrNoPipeline;

// Open a connection. Errors are SqlErrors without the password in them.
Result<ConnPtr> ConnectPostgres(const ConnParams& p, std::shared_ptr<Canceller> canceller);
Result<ConnPtr> ConnectMySQL(const ConnParams& p, std::shared_ptr<Canceller> canceller);

}  // namespace dms::sqlstore::db
