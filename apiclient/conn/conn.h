// The connection to one platform service: the registered instances, each with its own channel and the stubs built
// on it; the instance of a call picked when the call takes its stub (node filter, then smooth weighted round
// robin); and one call's context with the deadline, the caller's cancellation and the per-call credentials.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/registry.h"
#include "apiclient/filter/filter.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient::conn {

using SystemTime = std::chrono::system_clock::time_point;

// Extra metadata for every call: the pairs to add, or an error that fails the call unsent.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // `method` is the call's full method name, or the name of its service when the caller names no method;
  // `outgoing` is the caller's metadata. Waits at most until `ctx` ends or `deadline` passes.
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(std::string_view method,
                                                                        const Metadata& outgoing, const Context& ctx,
                                                                        SystemTime deadline) = 0;
};

struct DialOptions {
  std::vector<std::shared_ptr<PerRPCCredentials>> creds;
};

// How one call is made.
struct CallOptions {
  std::string_view method;  // the full method name the credentials see; the service's name when empty
  bool unary = true;        // unary calls are bounded by the connection's time limit as well
};
// A stream: bounded by the caller's context alone.
inline constexpr CallOptions kStreamCall{.method = {}, .unary = false};

// The gRPC context of one call, made by Stub::Prepare: the caller's outgoing metadata, the deadline, the
// credentials' pairs, and a cancel that follows the caller's context. Keep it until the call has finished.
class CallContext {
 public:
  CallContext() = default;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &cc_; }
  grpc::ClientContext* operator->() { return &cc_; }
  // What a finished call reports: a failure after the caller's context ended is that context's end
  // (CANCELLED "context canceled" or DEADLINE_EXCEEDED "context deadline exceeded").
  grpc::Status Result(grpc::Status st) const;

 private:
  friend class ClientConn;
  grpc::ClientContext cc_;
  Context ctx_;
  DoneRegistration cancel_;  // declared last: released before the gRPC context goes
};

// The status of a call that ends because `ctx` did.
grpc::Status ContextStatus(const Context& ctx);

class ClientConn {
 public:
  ClientConn(std::string name, std::shared_ptr<Watcher> watcher, filter::NodeFilter filter,
             std::chrono::seconds timeout, DialOptions opts);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // The instance for the next call of `service` (a full service name, for the filter's log): null, with `why`,
  // when none is registered, none passes the filter, or the connection is closed.
  std::shared_ptr<const Instance> Pick(std::string_view service, std::string* why);
  // Makes `cc` ready for one call on `inst` (null: the call fails with `why`). A status other than OK fails the
  // call unsent: no instance, the connection closed, the caller's context ended, or a credential refused.
  grpc::Status Prepare(const Instance* inst, const std::string& why, std::string_view service, const Context& ctx,
                       const CallOptions& opts, CallContext& cc) const;
  // Ends discovery and drops the instances; later calls fail as unavailable. Calls in flight keep their instance.
  Error Close();
  const std::string& Name() const { return name_; }

 private:
  grpc::Status prepare(const Instance* inst, const std::string& why, std::string_view service, const Context& ctx,
                       const CallOptions& opts, CallContext& cc) const;

  const std::string name_;
  const filter::NodeFilter filter_;
  const std::chrono::seconds timeout_;
  const DialOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<Watcher> watcher_;        // guarded by mu_; null once closed
  std::map<std::string, int64_t> current_;  // smooth WRR state by instance key; guarded by mu_
};

// A stub of the instance picked for one call, and what keeps it alive: the instance and its channel stay as long
// as the handle does, even once discovery has dropped the instance. Copy it freely; use it for one call.
template <class S>
class Stub {
 public:
  Stub() = default;
  Stub(std::shared_ptr<ClientConn> conn, std::shared_ptr<const Instance> inst, S* stub, std::string_view service,
       std::string why)
      : conn_(std::move(conn)), inst_(std::move(inst)), stub_(stub), service_(service), why_(std::move(why)) {}

  // The picked instance's stub; null when none could be picked, and Prepare then fails.
  S* operator->() const { return stub_; }
  S* get() const { return stub_; }
  const Instance* instance() const { return inst_.get(); }
  std::string_view service() const { return service_; }

  // Makes `cc` ready for one call on this stub; a status other than OK fails the call unsent.
  grpc::Status Prepare(const Context& ctx, CallContext& cc, CallOptions opts = {}) const {
    if (!conn_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection");
    return conn_->Prepare(stub_ ? inst_.get() : nullptr, why_, service_, ctx, opts, cc);
  }

  // One unary call under `ctx`.
  template <class Req, class Resp>
  grpc::Status Unary(const Context& ctx, grpc::Status (S::*rpc)(grpc::ClientContext*, const Req&, Resp*),
                     const Req& req, Resp* resp, CallOptions opts = {}) const {
    CallContext cc;
    grpc::Status st = Prepare(ctx, cc, opts);
    if (!st.ok()) return st;
    return cc.Result((stub_->*rpc)(cc.get(), req, resp));
  }

 private:
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<const Instance> inst_;
  S* stub_ = nullptr;
  std::string_view service_;  // a generated service's static full name
  std::string why_;           // why there is no stub
};

// Dials `name`: waits for the registry's first read, never for an instance. `make` builds the stubs of each
// instance on its channel.
Result<std::shared_ptr<ClientConn>> CreateConn(const std::string& name, const config::Config& cfg,
                                               const Registry& registry, const DialOptions& opts,
                                               InstanceMaker make = nullptr);

}  // namespace dms::apiclient::conn
