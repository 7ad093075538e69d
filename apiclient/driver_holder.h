// The connection holder of the driver management service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/driver/server.h"
#include "apiclient/holder.h"
#include "service/errors/errors.h"

namespace dms::apiclient::driver {
// Each registered instance has its own copy inside Holder's Bound, so the stub always belongs to
// that instance's channel.
struct Stubs {
  std::unique_ptr<DriverServiceClient> DriverServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) { DriverServiceClient_ = NewDriverServiceClient(cc); }
};
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "driver";
  // The %s in the second argument receives the settings as log text each time Holder dials; kName
  // is the name the connection is created under.
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "driver grpc client cc, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  // The first call dials if nothing has connected yet. When no instance can be picked this still
  // succeeds, and the returned handle then fails its call as unavailable.
  [[nodiscard]] Result<conn::Stub<DriverServiceClient>> GetDriverServiceClient() {
    return get(&Stubs::DriverServiceClient_, pb::DriverService::service_full_name());
  }
};
}  // namespace dms::apiclient::driver
