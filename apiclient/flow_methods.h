// The typed methods over the flow service: flow tasks, flows and flow trigger records.
#pragma once

#include <cstdint>
#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

// `createData` is forwarded as given to the create helper that the batch and trigger record
// methods also use.
[[nodiscard]] Error CreateFlowTask(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                   Target result = {});
// The reply's raw result; decoded into `result` as well when one is given.
[[nodiscard]] Result<std::string> GetFlowTask(Client& c, const Context& ctx, const std::string& projectId,
                                              const std::string& id, Target result = {});
// Returns the query helper's number unchanged; `result` is passed to the same helper.
[[nodiscard]] Result<int64_t> QueryFlowTask(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                            Target result = {});
// The whole batch goes through the create helper in one call, so there is one error for all of it,
// not one per task.
[[nodiscard]] Error BatchCreateFlowTask(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                        Target result = {});
// Follows the same path as QueryFlowTask, with the flow stub in place of the task stub.
[[nodiscard]] Result<int64_t> QueryFlow(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                        Target result = {});
// Behaves as GetFlowTask does: both run through one template and differ only in stub and rpc.
[[nodiscard]] Result<std::string> GetFlow(Client& c, const Context& ctx, const std::string& projectId,
                                          const std::string& id, Target result = {});
// The `id` is passed apart from `updateData` and is not read out of it here.
[[nodiscard]] Error UpdateFlow(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                               Arg updateData, Target result = {});
[[nodiscard]] Error BatchCreateFlow(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                    Target result = {});
// Shares the connection of the other flow methods, so it may be the call that first dials.
[[nodiscard]] Error CreateFlowTriggerRecord(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                            Target result = {});

}  // namespace dms::apiclient
