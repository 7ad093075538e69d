// The status/error bridge under its client-side names; the host's gRPC layer defines it.
#pragma once

#include "service/grpc/status/status.h"

namespace dms::apiclient::api {

using grpcserver::CodeOf;
using grpcserver::FromStatus;
using grpcserver::NewStatusError;
using grpcserver::StatusCodeName;
using grpcserver::StatusError;
using grpcserver::ToStatus;

}  // namespace dms::apiclient::api
