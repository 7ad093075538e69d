// The unary hook types under their client-side names; the host's gRPC server defines them.
#pragma once

#include "service/grpc/interceptor/interceptor.h"

namespace dms::apiclient::api {

using grpcserver::FullMethod;
using grpcserver::kFullMethodKey;
using grpcserver::kPeerKey;
using grpcserver::PendingReply;
using grpcserver::UnaryHandler;
using grpcserver::UnaryPrefetch;
using grpcserver::UnaryReply;
using grpcserver::UnaryServerInfo;
using grpcserver::UnaryServerInterceptor;

}  // namespace dms::apiclient::api
