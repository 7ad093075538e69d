// The service's initialiser and wiring: configuration, start line, logger, the long-lived objects in their fixed
// order, the two token middlewares, and the host's application set-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/auth/auth.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/redisdb/redisdb.h"

// Declared only: the servers' and the store's headers (gRPC, Beast, the SQL layer) stay out of this header's
// includers.
namespace dms::httpx {
class IRouter;
}  // namespace dms::httpx
namespace dms::app {
class GrpcIRouter;
using IRouterPtr = std::shared_ptr<httpx::IRouter>;
using GrpcIRouterPtr = std::shared_ptr<GrpcIRouter>;
}  // namespace dms::app
namespace dms::sqlstore {
class Client;
using ClientPtr = std::shared_ptr<Client>;
}  // namespace dms::sqlstore

namespace dms::internal {

struct options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(options&)>;

inline Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}
inline Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

// The methods of DriverService that the driver processes call without a token.
const std::vector<std::string>& DriverFacingMethods();

// What the wiring hands to the initialiser.
struct Injector {
  auth::AutherPtr Auth;
  etcd::ClientPtr Client;
  app::IRouterPtr HttpRouter;
  app::GrpcIRouterPtr GrpcRouter;
};

using CleanupFunc = std::function<void()>;

struct RedisResult {
  redisdb::ClientPtr client;
  CleanupFunc cleanup;
  Error err;
};
RedisResult InitRedisDB();

struct DBResult {
  sqlstore::ClientPtr client;
  CleanupFunc cleanup;
  Error err;
};
DBResult InitDB();

// Builds the objects from the loaded configuration. On failure the resources made so far are released, newest
// first, and only the error is set.
struct InjectorResult {
  Injector injector;
  CleanupFunc cleanup;
  Error err;
};
InjectorResult BuildInjector(const Context& ctx);

// The initialiser: the clean-up stops the application, then releases the wiring in reverse order.
std::pair<CleanupFunc, Error> Init(const Context& ctx, const std::vector<Option>& opts);

}  // namespace dms::internal
