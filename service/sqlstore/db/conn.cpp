/*
 * Holds what both dialects share: the error that carries a server failure, the sorting of such
 * errors into kinds, and the fallbacks for a connection without batching or streaming of its own.
 * An SqlError fixes its text when it is built and keeps the raw codes beside it. Classify later
 * reads the canceled flag first, then the dialect's own code, and the broken flag last.
 * StoppedError makes the error for a statement whose context ended, with the same wording for
 * either dialect.
 */
#include "service/sqlstore/db/conn.h"

#include <fmt/format.h>

namespace dms::sqlstore::db {

namespace {

std::string BuildText(Dialect d, int number, const std::string& sqlstate, const std::string& severity,
                      const std::string& message) {
  if (d == Dialect::kMySQL) {
    if (number == 0 && sqlstate.empty()) return message;  // not the server's: the client's or the context's
    // SQLSTATE 00000 means success and would mislead in an error, so it is left out. Number 1062
    // with state 23000 gives "Error 1062 (23000): ...".
    if (sqlstate.empty() || sqlstate == "00000") return fmt::format("Error {}: {}", number, message);
    return fmt::format("Error {} ({}): {}", number, sqlstate, message);
  }
  if (severity.empty() && sqlstate.empty()) return message;
  if (sqlstate.empty()) return fmt::format("{}: {}", severity, message);
  return fmt::format("{}: {} (SQLSTATE {})", severity, message, sqlstate);
}

}  // namespace

// The strings are moved into the members, so text_ has to be built from the members and not from
// the parameters. That works because text_ is declared last in the class and is therefore
// initialized last.
SqlError::SqlError(Dialect d, int num, std::string state, std::string sev, std::string msg, bool was_canceled,
                   bool is_broken)
    : dialect(d),
      number(num),
      sqlstate(std::move(state)),
      severity(std::move(sev)),
      message(std::move(msg)),
      canceled(was_canceled),
      broken(is_broken),
      text_(BuildText(d, number, sqlstate, severity, message)) {}

const Error ErrNoPipeline = errors::Plain("sql: the connection cannot run statements as one unit");

// DB::RunAll recognizes this answer and runs the statements in a transaction instead. An override
// may return ErrNoPipeline only while nothing has been sent, or statements could run twice.
Result<std::vector<ResultSet>> Conn::ExecAll(const Context&, const std::vector<Statement>&, size_t* failed) {
  *failed = 0;
  return ErrNoPipeline;
}

Result<ResultSet> Conn::ExecEach(const Context& ctx, const Statement& st, const RowSink& sink) {
  Result<ResultSet> r = Exec(ctx, st);
  if (r.err) return r;
  // The sink is called exactly once here, even when the answer has no rows.
  if (Error err = sink(r.value())) return err;
  // The sink has had these rows. Left in place, they would be counted twice by Executor::RunOn,
  // which adds the rows of the result to those the sink took.
  r.value().rows.clear();
  return r;
}

bool IsCanceled(const Error& err) {
  const SqlError* e = err.As<SqlError>();
  return e != nullptr && e->canceled;
}

Error StoppedError(Dialect d, const Context& ctx, bool broken) {
  std::string text(ctx.ErrText());
  // The context may not report an end yet when the caller already knows the statement was stopped;
  // the text then falls back to that of a cancel.
  if (text.empty()) text = std::string(ContextErrText(ContextErr::kCanceled));
  text += ctx.Err() == ContextErr::kDeadlineExceeded ? ": the statement took longer than its request's time"
                                                     : ": the statement's request ended before it";
  // Number 0 and empty codes make BuildText return the text alone in both dialects, and the
  // canceled flag is what IsCanceled and Classify go by.
  return Error(std::make_shared<SqlError>(d, 0, "", "", std::move(text), true, broken));
}

// The state alone decides, except for 0A000, where the message is needed to tell one case from the
// rest.
SqlErrorKind ClassifyPostgres(std::string_view state, std::string_view message) {
  using K = SqlErrorKind;
  if (state == "23505") return K::kUniqueViolation;
  if (state == "23503") return K::kForeignKeyViolation;
  if (state == "23502") return K::kNotNullViolation;
  if (state == "3D000" || state == "3F000") return K::kUndefinedDatabase;
  if (state == "42P01") return K::kUndefinedTable;
  if (state == "42703") return K::kUndefinedColumn;
  if (state == "42P07") return K::kDuplicateTable;
  if (state == "42601") return K::kSyntax;
  if (state == "40P01") return K::kDeadlock;
  if (state == "40001") return K::kSerialization;
  if (state == "55P03") return K::kLockTimeout;
  // The server uses this state for a cancel request too. Classify has already sorted out errors
  // flagged as canceled, so what it passes on here counts as a timeout.
  if (state == "57014") return K::kTimeout;
  if (state.substr(0, 2) == "08" || state == "57P01" || state == "57P02" || state == "57P03") {
    return K::kConnectionLost;
  }
  // 0A000 is every unsupported feature; only this one means "prepare again".
  if (state == "0A000" && message.substr(0, 39) == "cached plan must not change result type") {
    return K::kCachedPlanChanged;
  }
  return K::kOther;
}

// Numbers from 2000 to 2055 below come from the client library, the others from the server. No
// number maps to kSerialization or kCachedPlanChanged, so code that handles those kinds sees them
// from PostgreSQL only.
SqlErrorKind ClassifyMySQL(int number) {
  using K = SqlErrorKind;
  switch (number) {
    case 1062:  // ER_DUP_ENTRY
    case 1586:  // ER_DUP_ENTRY_WITH_KEY_NAME
      return K::kUniqueViolation;
    case 1216:  // ER_NO_REFERENCED_ROW
    case 1217:  // ER_ROW_IS_REFERENCED
    case 1451:  // ER_ROW_IS_REFERENCED_2
    case 1452:  // ER_NO_REFERENCED_ROW_2
      return K::kForeignKeyViolation;
    case 1048:  // ER_BAD_NULL_ERROR
    case 1364:  // ER_NO_DEFAULT_FOR_FIELD
      return K::kNotNullViolation;
    case 1049:  // ER_BAD_DB_ERROR
      return K::kUndefinedDatabase;
    case 1146:  // ER_NO_SUCH_TABLE
      return K::kUndefinedTable;
    case 1054:  // ER_BAD_FIELD_ERROR
      return K::kUndefinedColumn;
    case 1050:  // ER_TABLE_EXISTS_ERROR
      return K::kDuplicateTable;
    case 1064:  // ER_PARSE_ERROR
      return K::kSyntax;
    case 1213:  // ER_LOCK_DEADLOCK
      return K::kDeadlock;
    case 1205:  // ER_LOCK_WAIT_TIMEOUT
      return K::kLockTimeout;
    case 1969:  // ER_STATEMENT_TIMEOUT (MariaDB)
    case 3024:  // ER_QUERY_TIMEOUT (MySQL)
      return K::kTimeout;
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
    case 2002:  // CR_CONNECTION_ERROR
    case 2003:  // CR_CONN_HOST_ERROR
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2055:  // CR_SERVER_LOST_EXTENDED
      return K::kConnectionLost;
    default:
      return K::kOther;
  }
}

SqlErrorKind Classify(const Error& err) {
  const SqlError* e = err.As<SqlError>();
  if (e == nullptr) return SqlErrorKind::kNone;
  // This has to come before the codes: a stopped statement would otherwise look like a timeout or
  // a lost connection, and a caller might try it again.
  if (e->canceled) return SqlErrorKind::kCanceled;
  SqlErrorKind k = e->dialect == Dialect::kMySQL ? ClassifyMySQL(e->number) : ClassifyPostgres(e->sqlstate, e->message);
  // A connection the client library gave up on carries no SQLSTATE of its own.
  if (k == SqlErrorKind::kOther && e->broken) return SqlErrorKind::kConnectionLost;
  return k;
}

}  // namespace dms::sqlstore::db
