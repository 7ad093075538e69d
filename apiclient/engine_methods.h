// The flow engine's methods. Its replies carry no status envelope: a call that completes is a success. The project
// goes out unchanged, an empty one as an empty "x-request-project".
#pragma once

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "apiclient/engine/engine.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

// Starts a run of the flow `flowConfig` (JSON text) at the element `elementB` (JSON bytes) with the map
// `variables`; the reply's job, which may be empty.
[[nodiscard]] Result<std::unique_ptr<engine::pb::RunResponse>> Run(Client& c, const Context& ctx,
                                                                   const std::string& projectId,
                                                                   const std::string& flowConfig,
                                                                   const std::string& elementB, Arg variables);
[[nodiscard]] Error Resume(Client& c, const Context& ctx, const std::string& projectId, const std::string& jobId,
                           const std::string& elementId, Arg variables);
[[nodiscard]] Error Fail(Client& c, const Context& ctx, const std::string& projectId, const std::string& jobId,
                         const std::string& elementId, const std::string& errMessage);

}  // namespace dms::apiclient
