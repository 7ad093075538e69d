// The client of the operation backend: driver packages, installs and their progress, and the containers of driver
// instances. Every request is one signed HTTP exchange with its own connection, bounded by 60 seconds and by
// nothing else: the caller's context does not end it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/ports.h"
#include "internal/config/config.h"
#include "internal/model/entity/operation.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::bll {

// The text whose signature proves the caller; the backend expects exactly this one beside the signature.
inline constexpr const char* kOperationPlainText = "driverop3";
inline constexpr const char* kOperationDefaultHost = "127.0.0.1:10088";

class Operation final : public Containers, public DriverPackages {
 public:
  using Settings = std::function<internal::config::Operation()>;
  // The settings are read at every request.
  explicit Operation(Settings settings);

  // The package list of a project: its length and the packages.
  [[nodiscard]] Result<std::pair<int64_t, std::vector<entity::DriverInfo>>> Query(const Context& ctx,
                                                                                  const std::string& project) override;
  [[nodiscard]] Result<entity::InstallInfo> GetInstallInfo(const Context& ctx, const std::string& id) override;
  // The install id. A parameter without instanceId is refused before anything is signed or sent.
  [[nodiscard]] Result<std::string> Install(const Context& ctx, const entity::DriverInstallParam& param) override;

  [[nodiscard]] Result<entity::ServiceInfo> ServiceList(const Context& ctx) override;
  [[nodiscard]] Error RemoveContainer(const Context& ctx, const std::string& name) override;

 private:
  Settings settings_;
};

}  // namespace dms::bll
