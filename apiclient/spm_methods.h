// The typed methods over the project-management service. They address that service as a whole: no project
// argument, and no metadata of their own (the call carries whatever outgoing metadata `ctx` has).
#pragma once

#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

[[nodiscard]] Error QueryProject(Client& c, const Context& ctx, Arg query, Target result = {});
// The reply's raw result; decoded into `result` as well when one is given.
[[nodiscard]] Result<std::string> GetProject(Client& c, const Context& ctx, const std::string& id, Target result = {});
[[nodiscard]] Error DeleteProject(Client& c, const Context& ctx, const std::string& id, Target result = {});
[[nodiscard]] Error UpdateProject(Client& c, const Context& ctx, const std::string& id, Arg updateData,
                                  Target result = {});
[[nodiscard]] Error ReplaceProject(Client& c, const Context& ctx, const std::string& id, Arg updateData,
                                   Target result = {});
[[nodiscard]] Error CreateProject(Client& c, const Context& ctx, Arg createData, Target result = {});
[[nodiscard]] Error QueryPmSetting(Client& c, const Context& ctx, Arg query, Target result = {});

}  // namespace dms::apiclient
