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
#include "tests/support/log_capture.h"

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

using dms::testing::LogLine;

// Every entry down to debug while it lives.
struct LogCapture : dms::testing::LogCapture {
  LogCapture() : dms::testing::LogCapture(5) {}
};

}  // namespace dms::flow::testing
