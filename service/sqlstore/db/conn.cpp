#include "service/sqlstore/db/conn.h"

#include <fmt/format.h>

namespace dms::sqlstore::db {

namespace {

std::string BuildText(Dialect d, int number, const std::string& sqlstate, const std::string& severity,
                      const std::string& message) {
  if (d == Dialect::kMySQL) {
    if (sqlstate.empty() || sqlstate == "00000") return fmt::format("Error {}: {}", number, message);
    return fmt::format("Error {} ({}): {}", number, sqlstate, message);
  }
  if (severity.empty() && sqlstate.empty()) return message;
  if (sqlstate.empty()) return fmt::format("{}: {}", severity, message);
  return fmt::format("{}: {} (SQLSTATE {})", severity, message, sqlstate);
}

}  // namespace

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

bool IsCanceled(const Error& err) {
  const SqlError* e = err.As<SqlError>();
  return e != nullptr && e->canceled;
}

}  // namespace dms::sqlstore::db
