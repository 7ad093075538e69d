// The hook around unary handlers of the host's gRPC server: it sees each decoded request with the call's full method
// name and decides what the call answers. The host chains its middlewares (token check, recovery, error conversion)
// into one hook.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::grpcserver {

// Context values set on every served call.
inline constexpr std::string_view kFullMethodKey = "grpc.full_method";  // "/driver.DriverService/Event"
inline constexpr std::string_view kPeerKey = "grpc.peer";               // "ipv4:127.0.0.1:50432"

// The peer of a call as gRPC names it, with a connection that the driver port's door handed over ("fd:12") named by
// the client address it came from.
std::string PeerOf(const std::string& grpc_peer);
// The client address of the connection handed to gRPC on descriptor `fd`, as PeerOf answers it from then on.
void RememberPeer(int fd, std::string peer);

// The full method name of the call that `ctx` belongs to; empty outside a served call.
inline std::string FullMethod(const Context& ctx) { return ctx.StringValue(kFullMethodKey); }

// What a unary operation answers: a reply, or an error that becomes the call's status (see ToStatus). A hook may
// answer with a reply of another type than the method's, as long as its bytes read as the method's reply type
// (an api.Response for a method declared with driver.Response).
class PendingReply;

// An operation that waits without holding a thread answers with `pending` instead: a reply that comes later.
struct UnaryReply {
  std::unique_ptr<google::protobuf::Message> reply;
  Error err;
  std::shared_ptr<PendingReply> pending = nullptr;
};

// A reply that comes later. The operation returns it at once (in UnaryReply::pending) and completes it once, from
// any thread. A hook that works on the answer after the handler (error conversion, the release of a deadline)
// adds a step with Then instead of working on it at once; the server delivers the answer after every step.
class PendingReply {
 public:
  using Step = std::function<UnaryReply(UnaryReply)>;
  // The answer; a second call does nothing.
  void Complete(UnaryReply r);
  // Adds a step, run on the completing thread in the order added; a step that throws makes the answer an error.
  void Then(Step step);
  // Used by the server: `deliver` gets the answer once it is complete and every step has run.
  void Deliver(std::function<void(UnaryReply)> deliver);

 private:
  // Runs the steps and hands the answer over; called with no lock held, once.
  void finish(std::vector<Step> steps, UnaryReply r, std::function<void(UnaryReply)> deliver);

  std::mutex mu_;
  std::vector<Step> steps_;                  // guarded by mu_
  std::optional<UnaryReply> result_;         // guarded by mu_: completed before a deliverer came
  std::function<void(UnaryReply)> deliver_;  // guarded by mu_
  bool done_ = false;                        // guarded by mu_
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

// Runs on gRPC's thread as a unary call arrives, before it is queued for a thread, and must be short. It may start
// work that answers without holding a thread (the token check's blacklist lookup) and leave the answer in the
// context for the chain. It calls `queue` exactly once, from any thread (at once when it has nothing to start),
// with the call's context; the call is queued only then.
using UnaryPrefetch = std::function<void(const Context& ctx, std::function<void(Context)> queue)>;

}  // namespace dms::grpcserver
