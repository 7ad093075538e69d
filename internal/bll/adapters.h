// The business objects' ports over the real stores and the platform API client.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "internal/bll/ports.h"
#include "internal/model/model/model.h"

namespace dms::bll {

std::shared_ptr<EventStore> EventStoreOf(std::shared_ptr<model::DriverEvent> m);
std::shared_ptr<InstructStore> InstructStoreOf(std::shared_ptr<model::DriverInstruct> m);
std::shared_ptr<InstructLogStore> InstructLogStoreOf(std::shared_ptr<model::DriverInstructLog> m);
std::shared_ptr<InstanceStore> InstanceStoreOf(std::shared_ptr<model::DriverInstance> m);

// The platform reads through the API client's core-service methods.
std::shared_ptr<Platform> PlatformOf(std::shared_ptr<apiclient::Client> client);

}  // namespace dms::bll
