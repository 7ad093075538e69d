// The statement log: entries to standard output, at a level of its own.
//   1 nothing; 2 failed statements; 3 (also 0 and above 4) failed and slow statements; 4 every statement.
// Statements are written with their placeholders, never with the bound values. Every entry begins and ends with a
// line break; colour codes are written only when standard output is a terminal (never to a sink).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::sqlstore::db {

class StatementLog {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds kSlowThreshold{200};

  // level 0 becomes 3; a sink of nullptr writes to standard output.
  explicit StatementLog(int level = 0, Sink sink = nullptr);

  void SetDebug(bool on);
  int level() const { return level_; }

  // One executed statement. rows < 0 is written as "-".
  void Trace(const std::source_location& where, Clock::duration elapsed, std::string_view sql, int64_t rows,
             const Error& err) const;
  // A failure outside any statement (opening the pool), written at level 2 and up.
  void Failure(std::string_view text) const;

 private:
  void Write(const std::string& entry) const;
  bool colours() const;

  int level_;
  bool debug_ = false;
  Sink sink_;
  mutable std::mutex mu_;  // orders whole entries on the sink
};

}  // namespace dms::sqlstore::db
