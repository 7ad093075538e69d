// The typed methods over the report service: reports and report copies.
#pragma once

#include <cstdint>
#include <string>

#include "apiclient/client.h"
#include "apiclient/core_methods.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient {

[[nodiscard]] Result<int64_t> QueryReport(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                          Target result = {});
// The reply's raw result; decoded into `result` as well when one is given.
[[nodiscard]] Result<std::string> GetReport(Client& c, const Context& ctx, const std::string& projectId,
                                            const std::string& id, Target result = {});
[[nodiscard]] Error BatchCreateReport(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                      Target result = {});
[[nodiscard]] Result<int64_t> QueryReportCopy(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                              Target result = {});
[[nodiscard]] Error CreateReport(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                 Target result = {});
[[nodiscard]] Error BatchCreateReportCopy(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                          Target result = {});

}  // namespace dms::apiclient
