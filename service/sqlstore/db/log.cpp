#include "service/sqlstore/db/log.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace dms::sqlstore::db {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kRed = "\033[31;1m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kMagenta = "\033[35;1m";
constexpr const char* kBlue = "\033[34;1m";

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

void StatementLog::SetDebug(bool on) { debug_ = on; }

void StatementLog::Write(const std::string& entry) const {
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
  int level = debug_ ? 4 : (level_ > 4 ? 3 : level_);
  if (level <= 1) return;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  std::string head = "\n" + Now() + " ";
  if (err && level >= 2) {
    Write(head + fmt::format("{}{}{} {}{}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, Position(where), kReset, kRed,
                             err.Text(), kReset, kYellow, ms, kBlue, rows_text, kReset, sql));
    return;
  }
  if (err) return;
  if (elapsed >= kSlowThreshold && level >= 3) {
    Write(head + fmt::format("{}{}{} {}SLOW SQL >= {}ms{}\n{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, Position(where),
                             kReset, kRed, kSlowThreshold.count(), kReset, kYellow, ms, kBlue, rows_text, kReset, sql));
    return;
  }
  if (level >= 4) {
    Write(head + fmt::format("{}{}{}\n{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, Position(where), kReset, kYellow, ms,
                             kMagenta, rows_text, kReset, sql));
  }
}

void StatementLog::Failure(std::string_view text) const {
  int level = debug_ ? 4 : (level_ > 4 ? 3 : level_);
  if (level < 2) return;
  Write("\n" + Now() + " " + fmt::format("{}failed to initialize database, got error {}{}", kRed, text, kReset) + "\n");
}

}  // namespace dms::sqlstore::db
