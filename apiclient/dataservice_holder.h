// The connection holder of the data service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/dataservice/dataservice.h"
#include "apiclient/holder.h"
#include "service/errors/errors.h"

namespace dms::apiclient::dataservice {
// One set of stubs over a single connection. Each stub is held by unique_ptr, so building again on
// another connection destroys the stubs of the previous one.
struct Stubs {
  std::unique_ptr<DataServiceClient> DataServiceClient_;
  std::unique_ptr<DataGroupServiceClient> DataGroupServiceClient_;
  std::unique_ptr<DataInterfaceServiceClient> DataInterfaceServiceClient_;
  // All three stubs are made from the same `cc`, so their calls share that one channel.
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    DataServiceClient_ = NewDataServiceClient(cc);
    DataGroupServiceClient_ = NewDataGroupServiceClient(cc);
    DataInterfaceServiceClient_ = NewDataInterfaceServiceClient(cc);
  }
};
// Each getter hands the base's `get` a pointer to a member, which says which stub to take from the
// set, together with the service's full protobuf name, such as "dataService.DataGroupService" for
// the groups.
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "data-service";
  // The arguments are taken by value and moved on to the base, so a caller that keeps its own copy
  // must pass a copy.
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "data-service grpc client conn, %s", std::move(cfg), std::move(registry),
               std::move(opts)) {}
  [[nodiscard]] Result<conn::Stub<DataServiceClient>> GetDataServiceClient() {
    return get(&Stubs::DataServiceClient_, pb::DataService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<DataGroupServiceClient>> GetDataGroupServiceClient() {
    return get(&Stubs::DataGroupServiceClient_, pb::DataGroupService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<DataInterfaceServiceClient>> GetDataInterfaceServiceClient() {
    return get(&Stubs::DataInterfaceServiceClient_, pb::DataInterfaceService::service_full_name());
  }
};
}  // namespace dms::apiclient::dataservice
