// The typed methods over the data service: data groups, data interfaces and the data-interface proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "apiclient/proxy.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

// The reply's count; `result` is filled.
[[nodiscard]] Result<int64_t> QueryDataGroup(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                             Target result = {});
// The reply's count; the reply's result is not read, so `result` stays as it was.
[[nodiscard]] Result<int64_t> CreateDataGroups(Client& c, const Context& ctx, const std::string& projectId,
                                               Arg createData, Target result = {});
[[nodiscard]] Result<int64_t> QueryDataInterface(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                                 Target result = {});
[[nodiscard]] Result<int64_t> CreateDataInterfaces(Client& c, const Context& ctx, const std::string& projectId,
                                                   Arg createData, Target result = {});
// Calls the data interface `key` with the map `data` (absent is refused, an empty map goes out as {}): the HTTP
// status, headers and body the interface answered with.
[[nodiscard]] Result<std::unique_ptr<ProxyResult>> DataInterfaceProxy(Client& c, const Context& ctx,
                                                                      const std::string& projectId,
                                                                      const std::string& key, Arg data);

}  // namespace dms::apiclient
