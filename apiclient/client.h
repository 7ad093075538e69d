// The platform API client: the eight connection holders, one per platform service, and the token source. Each
// holder's own header (`apiclient/<service>_holder.h`) has its stubs; this one names them only, so that code which
// passes the client on does not compile every service's generated stubs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apiclient/config/config.h"
#include "service/errors/errors.h"

namespace dms::etcd {
class Client;
}  // namespace dms::etcd
namespace dms::apiclient::auth {
class Client;
}  // namespace dms::apiclient::auth
namespace dms::apiclient::spm {
class Client;
}  // namespace dms::apiclient::spm
namespace dms::apiclient::core {
class Client;
}  // namespace dms::apiclient::core
namespace dms::apiclient::flow {
class Client;
}  // namespace dms::apiclient::flow
namespace dms::apiclient::warning {
class Client;
}  // namespace dms::apiclient::warning
namespace dms::apiclient::driver {
class Client;
}  // namespace dms::apiclient::driver
namespace dms::apiclient::dataservice {
class Client;
}  // namespace dms::apiclient::dataservice
namespace dms::apiclient::engine {
class Client;
}  // namespace dms::apiclient::engine
namespace dms::apiclient::report {
class Client;
}  // namespace dms::apiclient::report

namespace dms::apiclient {

using Config = config::Config;

// Destroying the client closes the eight connections in construction order.
struct Client {
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  std::shared_ptr<spm::Client> SpmClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  // The token source, owned here and found by the connections' credential at each call.
  std::shared_ptr<auth::Client> authClient;
};

struct Options {
  std::function<int64_t()> now;  // the token source's clock (auth::Client::Now); the system clock when empty
};

// Builds the eight holders in order, each dialled once; the dial waits for etcd, never for an instance. A failed
// construction closes the holders it made and returns no client. Borrows `etcd`, which must outlive the client.
Result<std::unique_ptr<Client>> NewClient(etcd::Client& etcd, Config cfg, Options opts = {});

}  // namespace dms::apiclient
