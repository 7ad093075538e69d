// The connection holder of the project management service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/holder.h"
#include "apiclient/spm/spm.h"
#include "service/errors/errors.h"

namespace dms::apiclient::spm {
// Holds one stub for each of the three services, all built over one channel. Each pointer owns its
// stub and is null until Build has run.
struct Stubs {
  std::unique_ptr<ProjectServiceClient> ProjectServiceClient_;
  std::unique_ptr<UserServiceClient> UserServiceClient_;
  std::unique_ptr<SettingServiceClient> SettingServiceClient_;
  // Assigns all three members, so no stub of an earlier connection survives a rebuild. A service
  // added to this struct needs its own line here, or its pointer stays null.
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    ProjectServiceClient_ = NewProjectServiceClient(cc);
    UserServiceClient_ = NewUserServiceClient(cc);
    SettingServiceClient_ = NewSettingServiceClient(cc);
  }
};
// Supplies the stub set and the service's name to the base class, and offers one typed getter for
// each stub.
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "spm";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "", std::move(cfg), std::move(registry), std::move(opts)) {}
  // The name passed along is the full protobuf one, such as spm.ProjectService, and must match the
  // member chosen beside it.
  [[nodiscard]] Result<conn::Stub<ProjectServiceClient>> GetProjectServiceClient() {
    return get(&Stubs::ProjectServiceClient_, pb::ProjectService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<UserServiceClient>> GetUserServiceClient() {
    return get(&Stubs::UserServiceClient_, pb::UserService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<SettingServiceClient>> GetSettingServiceClient() {
    return get(&Stubs::SettingServiceClient_, pb::SettingService::service_full_name());
  }
};
}  // namespace dms::apiclient::spm
