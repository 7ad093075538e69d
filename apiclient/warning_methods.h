// The typed methods over the warning service: warnings, which live in archives, and warning rules.
#pragma once

#include <cstdint>
#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

// Sends `token` as the call's authorization, also when empty (the service's own token is then added beside it).
[[nodiscard]] Result<int64_t> QueryWarn(Client& c, const Context& ctx, const std::string& projectId,
                                        const std::string& token, const std::string& archive, Arg query,
                                        Target result = {});
// The reply's raw result; decoded into `result` as well when one is given.
[[nodiscard]] Result<std::string> GetWarn(Client& c, const Context& ctx, const std::string& projectId,
                                          const std::string& archive, const std::string& id, Target result = {});
[[nodiscard]] Error BatchCreateWarn(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                    Target result = {});
[[nodiscard]] Result<int64_t> QueryRule(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                        Target result = {});
[[nodiscard]] Error CreateWarn(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                               Target result = {});
[[nodiscard]] Error BatchCreateRule(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                    Target result = {});

}  // namespace dms::apiclient
