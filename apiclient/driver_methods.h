// The two platform-facing methods of the driver management service, reached by its discovery name.
#pragma once

#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

// `data` is the batch configuration.
[[nodiscard]] Error BatchCommand(Client& c, const Context& ctx, const std::string& projectId, Arg data,
                                 Target result = {});
// `data` is the command to run on the record `id`.
[[nodiscard]] Error ChangeCommand(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                  Arg data, Target result = {});

}  // namespace dms::apiclient
