// The flow definitions of one type of one project, kept in the caller's in-process cache for 60 seconds after each
// query of the flow service. There is no Redis layer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/cache/cache.h"
#include "service/context/context.h"
#include "service/entitys/flow.h"
#include "service/errors/errors.h"
#include "service/interfaces/interfaces.h"

namespace dms::cache::flow {

using FlowList = std::vector<entitys::FlowSchema>;
// Lists by "<project>:<type>".
using TypeCache = ExpiringCache<std::shared_ptr<const FlowList>>;

// The service's time-out, which bounds a query made for a caller without a deadline.
inline constexpr std::chrono::seconds kDefaultQueryTimeout{60};

// The list in the order the flow service returned it, shared read-only with every caller of the entry. The query
// runs under the caller's deadline, or under `queryTimeout` (60 s when 0 or less) when the caller has none.
Result<std::shared_ptr<const FlowList>> GetByType(const Context& ctx, TypeCache& local,
                                                  interfaces::DataAquisitionClient& dataClient,
                                                  const std::string& project, const std::string& flowType,
                                                  std::chrono::seconds queryTimeout = kDefaultQueryTimeout);

// The query of a miss; stores the answer.
Result<std::shared_ptr<const FlowList>> getByType(const Context& ctx, TypeCache& local,
                                                  interfaces::DataAquisitionClient& dataClient,
                                                  const std::string& project, const std::string& flowType,
                                                  std::chrono::seconds queryTimeout = kDefaultQueryTimeout);

}  // namespace dms::cache::flow
