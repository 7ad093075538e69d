// The driver object and the operation backend's packages for handler tests that do not use them: every call is
// refused, so a route that reaches one by mistake answers an error rather than passing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/driver/driver_ports.h"
#include "internal/bll/ports.h"

namespace dms::api {

class RefusingPackages final : public bll::DriverPackages {
 public:
  Result<std::pair<int64_t, std::vector<entity::DriverInfo>>> Query(const Context&, const std::string&) override {
    return refused();
  }
  Result<entity::InstallInfo> GetInstallInfo(const Context&, const std::string&) override { return refused(); }
  Result<std::string> Install(const Context&, const entity::DriverInstallParam&) override { return refused(); }

 private:
  static Error refused() { return errors::Plain("no driver packages here"); }
};

class RefusingDrivers final : public bll::DriverCalls {
 public:
  std::vector<entity::Driver> FindDrivers(const std::string&) const override { return {}; }
  void Schema(const Context&, const std::string&, const std::string&, bll::Done<std::string> done) const override {
    done(refused());
  }
  void Debug(const Context&, const std::string&, const std::string&, std::string,
             bll::Done<json::Value> done) const override {
    done(refused());
  }
  void Reload(const Context&, const std::string&, const std::string&, const std::string&, bll::ErrDone done) override {
    done(refused());
  }

 private:
  static Error refused() { return errors::Plain("no drivers here"); }
};

}  // namespace dms::api
