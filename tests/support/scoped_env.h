#pragma once

// Guards for process-wide state that tests change: an environment variable and the local time zone. Each puts
// back what was there before when the scope ends, also when an assertion ends the test early, so that tests
// pass alone and in any order.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace dms::testing {

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) before_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(before_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> before_;
};

// Sets the process time zone (TZ) for the scope. The C library reads TZ only in tzset(), so both ends call it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// The zone a test written for both "UTC" and "Asia/Shanghai" runs in: UTC when TZ says so, else Shanghai (also
// when TZ is unset and the machine's own zone is something else).
inline std::string UtcOrShanghai() {
  const char* tz = ::getenv("TZ");
  return tz != nullptr && std::string(tz) == "UTC" ? "UTC" : "Asia/Shanghai";
}

}  // namespace dms::testing
