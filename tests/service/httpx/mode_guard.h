// Restores the process-wide router run mode when a test is done with it.
#pragma once

#include <string>

#include "service/httpx/engine.h"

namespace dms::httpx::testing {

class ModeGuard {
 public:
  ModeGuard() : saved_(Mode()) {}
  ~ModeGuard() { (void)SetMode(saved_); }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  std::string saved_;
};

}  // namespace dms::httpx::testing
