/*
 * Formats each logged statement or startup failure as one text entry and hands it to the caller's
 * sink or, without one, to standard output. Trace first settles the effective level, then writes
 * at most one entry, trying the failed form, then the slow form, then the plain one. Both Trace
 * and Failure end in Write, whose mutex covers a whole entry, so threads sharing a log cannot mix
 * their lines.
 */
#include "service/sqlstore/db/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace dms::sqlstore::db {

namespace {

// Terminal colours of the parts of an entry; all empty when the entries go to a file or a pipe.
struct Colours {
  const char* reset;
  const char* green;
  const char* red;
  const char* yellow;
  const char* magenta;
  const char* blue;
};
constexpr Colours kTerminal{"\033[0m", "\033[32m", "\033[31;1m", "\033[33m", "\033[35;1m", "\033[34;1m"};
constexpr Colours kPlain{"", "", "", "", "", ""};

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string Position(const std::source_location& where) {
  std::string_view file = where.file_name();
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace

StatementLog::StatementLog(int level, Sink sink) : level_(level == 0 ? 3 : level), sink_(std::move(sink)) {}

// Asked anew for each entry; a sink rules colours out before the terminal is looked at.
bool StatementLog::colours() const { return !sink_ && ::isatty(STDOUT_FILENO) == 1; }

void StatementLog::SetDebug(bool on) { debug_ = on; }

void StatementLog::Write(const std::string& entry) const {
  // The sink runs under this lock, so it must not write to the same log itself.
  std::lock_guard<std::mutex> l(mu_);
  if (sink_) {
    sink_(entry);
    return;
  }
  std::fwrite(entry.data(), 1, entry.size(), stdout);
  std::fflush(stdout);
}

void StatementLog::Trace(const std::source_location& where, Clock::duration elapsed, std::string_view sql, int64_t rows,
                         const Error& err) const {
  // Debug wins over any configured level, even 1. Without it a level of 7 counts as 3: failures
  // and slow statements, but not the rest.
  int level = debug_ ? 4 : (level_ > 4 ? 3 : level_);
  if (level <= 1) return;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  const Colours& c = colours() ? kTerminal : kPlain;
  // Each entry stands on lines of its own: a break before it and one after, so the next log line never joins it.
  std::string head = "\n" + Now() + " ";
  if (err && level >= 2) {
    Write(head + fmt::format("{}{}{} {}{}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}\n", c.green, Position(where), c.reset, c.red,
                             err.Text(), c.reset, c.yellow, ms, c.blue, rows_text, c.reset, sql));
    return;
  }
  if (err) return;
  // The bound is inclusive, so exactly 200 ms is slow. The return keeps level 4 from logging the
  // same statement again in the plain form.
  if (elapsed >= kSlowThreshold && level >= 3) {
    Write(head + fmt::format("{}{}{} {}SLOW SQL >= {}ms{}\n{}[{:.3f}ms] {}[rows:{}]{} {}\n", c.green, Position(where),
                             c.reset, c.red, kSlowThreshold.count(), c.reset, c.yellow, ms, c.blue, rows_text, c.reset,
                             sql));
    return;
  }
  if (level >= 4) {
    Write(head + fmt::format("{}{}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}\n", c.green, Position(where), c.reset, c.yellow, ms,
                             c.magenta, rows_text, c.reset, sql));
  }
}

void StatementLog::Failure(std::string_view text) const {
  int level = debug_ ? 4 : (level_ > 4 ? 3 : level_);
  if (level < 2) return;
  const Colours& c = colours() ? kTerminal : kPlain;
  Write("\n" + Now() + " " + fmt::format("{}failed to initialize database, got error {}{}", c.red, text, c.reset) + "\n");
}

}  // namespace dms::sqlstore::db
