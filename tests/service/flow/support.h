// A recording flow engine and a capture of the log entries a test makes.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/flow/start_flow.h"
#include "service/logger/logger.h"

namespace dms::flow::testing {

struct RunCall {
  std::string project;
  std::string config;
  std::string element;
  json::Value variables;
};

class FakeEngine final : public FlowEngine {
 public:
  Result<RunResponse> Run(const Context&, const std::string& project, const std::string& config,
                          const std::string& element, const json::Value& variables) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(RunCall{project, config, element, variables});
    if (!fail_.empty()) return errors::Plain(fail_);
    return RunResponse{"job-1"};
  }
  std::vector<RunCall> Calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void Fail(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<RunCall> calls_;  // guarded by mu_
  std::string fail_;            // guarded by mu_
};

struct LogLine {
  std::string level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.level << ": " << l.msg; }

// Every entry down to debug, as JSON on standard error, while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger::SetFormatter("json");
    level_ = logger::GetLevel();
    logger::SetLevel(5);
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) Take();
    logger::SetLevel(level_);
  }
  std::vector<LogLine> Take() {
    logger::Flush();
    taken_ = true;
    std::vector<LogLine> out;
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::Value::parse(line, nullptr, false);
      if (entry.is_object()) out.push_back({entry.value("level", ""), entry.value("msg", "")});
    }
    return out;
  }

 private:
  int64_t level_;
  bool taken_ = false;
};

}  // namespace dms::flow::testing
