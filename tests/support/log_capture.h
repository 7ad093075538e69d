#pragma once

// The process logger's entries while a capture lives, taken from the logger itself (not from standard error), so
// output of other code and of gtest never mixes in. Entries are JSON while it lives.

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "service/json/json.h"
#include "service/logger/logger.h"

namespace dms::testing {

struct LogLine {
  std::string level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.level << ": " << l.msg; }

class LogCapture {
 public:
  // `level`: the lowest level kept while the capture lives (the previous one comes back after).
  explicit LogCapture(int64_t level = logger::GetLevel()) : level_(logger::GetLevel()) {
    logger::SetFormatter("json");
    logger::SetLevel(level);
    override_ = logger::OverrideOutput([this](std::string_view entry) {
      std::lock_guard<std::mutex> g(mu_);
      text_.append(entry);
    });
  }
  ~LogCapture() {
    override_.reset();
    logger::SetLevel(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, entry after entry.
  std::string Text() {
    logger::Flush();
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  std::vector<LogLine> Lines() {
    std::vector<LogLine> out;
    std::istringstream lines(Text());
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::Value::parse(line, nullptr, false);
      if (entry.is_object()) out.push_back({entry.value("level", ""), entry.value("msg", "")});
    }
    return out;
  }
  // The messages of the entries at `level`.
  std::vector<std::string> Messages(const std::string& level) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.level == level) out.push_back(std::move(l.msg));
    }
    return out;
  }

 private:
  int64_t level_;
  std::mutex mu_;
  std::string text_;
  std::unique_ptr<logger::OutputOverride> override_;
};

}  // namespace dms::testing
