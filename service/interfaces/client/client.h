// The data facade over the platform API client: each operation calls one typed method of the client and turns
// its failure into a plain error that names the subject (the platform's code and status do not pass through).
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "service/interfaces/interfaces.h"

namespace dms::interfaces {

// The facade shares the client and never closes it. A JSON null for a value argument counts as no value, so the
// typed methods that need one refuse it.
std::shared_ptr<DataAquisitionClient> NewDataAquisitionClient(std::shared_ptr<apiclient::Client> client);
// The same over a borrowed client, which outlives the facade.
std::unique_ptr<DataAquisitionClient> NewDataAquisitionClient(apiclient::Client& client);

}  // namespace dms::interfaces
