// The hook around unary handlers of the host's gRPC server: it sees each decoded request with the call's full method
// name and decides what the call answers. The host chains its middlewares (token check, recovery, error conversion)
// into one hook.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::grpcserver {

// Context values set on every served call.
inline constexpr std::string_view kFullMethodKey = "grpc.full_method";  // "/driver.DriverService/Event"
inline constexpr std::string_view kPeerKey = "grpc.peer";               // "ipv4:127.0.0.1:50432"

// The full method name of the call that `ctx` belongs to; empty outside a served call.
inline std::string FullMethod(const Context& ctx) { return ctx.StringValue(kFullMethodKey); }

// What a unary operation answers: a reply, or an error that becomes the call's status (see ToStatus). A hook may
// answer with a reply of another type than the method's, as long as its bytes read as the method's reply type
// (an api.Response for a method declared with driver.Response).
struct UnaryReply {
  std::unique_ptr<google::protobuf::Message> reply;
  Error err;
};

struct UnaryServerInfo {
  const void* server = nullptr;  // the implementation
  std::string_view full_method;
};

// Calls the implementation's operation with the given context and request.
using UnaryHandler = std::function<UnaryReply(const Context&, const google::protobuf::Message&)>;

// Runs once per unary call, after the request decoded and before the implementation; returns the call's answer.
using UnaryServerInterceptor = std::function<UnaryReply(const Context&, const google::protobuf::Message& req,
                                                        const UnaryServerInfo& info, const UnaryHandler& handler)>;

}  // namespace dms::grpcserver
