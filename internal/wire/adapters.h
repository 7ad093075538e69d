// The business objects' platform reads over the platform API client.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "internal/bll/ports.h"

namespace dms::internal::wire {

// The platform reads through the API client's core-service methods; the client is borrowed and outlives them.
std::unique_ptr<bll::Platform> PlatformOf(apiclient::Client& client);

}  // namespace dms::internal::wire
