// The connection holder of the warning service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/holder.h"
#include "apiclient/warning/warning.h"
#include "service/errors/errors.h"

namespace dms::apiclient::warning {
// Owns one stub for warnings and one for rules, both on the same channel. They are null until
// Build fills them, and a later Build destroys the old pair as it assigns the new one.
struct Stubs {
  std::unique_ptr<WarnServiceClient> WarnServiceClient_;
  std::unique_ptr<RuleServiceClient> RuleServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    WarnServiceClient_ = NewWarnServiceClient(cc);
    RuleServiceClient_ = NewRuleServiceClient(cc);
  }
};
// Joins these stubs to the shared holder logic; the getters differ only in the member and service
// they name.
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "warning";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "", std::move(cfg), std::move(registry), std::move(opts)) {}
  // Member and full name, here warning.WarnService, go together: change one and the other must
  // follow.
  [[nodiscard]] Result<conn::Stub<WarnServiceClient>> GetWarnServiceClient() {
    return get(&Stubs::WarnServiceClient_, pb::WarnService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<RuleServiceClient>> GetRuleServiceClient() {
    return get(&Stubs::RuleServiceClient_, pb::RuleService::service_full_name());
  }
};
}  // namespace dms::apiclient::warning
