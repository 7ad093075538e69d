// The connection holder of the flow engine service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/engine/engine.h"
#include "apiclient/holder.h"
#include "service/errors/errors.h"

namespace dms::apiclient::engine {
// Both stubs sit on one instance's channel, so engine and plugin calls share its connection.
struct Stubs {
  // Holds the EngineService stub, which GetDataServiceClient hands out.
  std::unique_ptr<EngineServiceClient> DataServiceClient_;
  std::unique_ptr<PluginServiceClient> PluginServiceClient_;
  // Holder runs this before it passes the instance to the connection, so both stubs are set by the
  // time a call can pick it. A stub left null here makes its getter return an error.
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    DataServiceClient_ = NewEngineServiceClient(cc);
    PluginServiceClient_ = NewPluginServiceClient(cc);
  }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "flow-engine";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "flow-engine grpc client cc, %s", std::move(cfg), std::move(registry),
               std::move(opts)) {}
  // The stub and the service name are passed separately and nothing compares them, so they must be
  // kept in step.
  [[nodiscard]] Result<conn::Stub<EngineServiceClient>> GetDataServiceClient() {
    return get(&Stubs::DataServiceClient_, pb::EngineService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<PluginServiceClient>> GetPluginServiceClient() {
    return get(&Stubs::PluginServiceClient_, pb::PluginService::service_full_name());
  }
};
}  // namespace dms::apiclient::engine
