// The connection to one platform service: a channel that places each call on one of the service's registered
// instances (node filter, then smooth weighted round robin), with the per-call deadline and credentials.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/channel_interface.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/registry.h"
#include "apiclient/filter/filter.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient::conn {

// Extra metadata for every call: returns the pairs to add, or an error that fails the call unsent.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // `outgoing` is the caller's metadata; `deadline` bounds any wait.
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(
      std::string_view method, const std::multimap<std::string, std::string>& outgoing,
      std::chrono::system_clock::time_point deadline) = 0;
};

struct DialOptions {
  std::vector<std::shared_ptr<PerRPCCredentials>> creds;
};

class ClientConn final : public grpc::ChannelInterface {
 public:
  ClientConn(std::string name, std::shared_ptr<Watcher> watcher, filter::NodeFilter filter,
             std::chrono::seconds timeout, DialOptions opts);
  ~ClientConn() override;

  grpc_connectivity_state GetState(bool try_to_connect) override;
  // Ends discovery and drops the instance channels; later calls fail as unavailable.
  Error Close();
  const std::string& Name() const { return name_; }

 private:
  grpc::internal::Call CreateCall(const grpc::internal::RpcMethod& method, grpc::ClientContext* context,
                                  grpc::CompletionQueue* cq) override;
  void PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops, grpc::internal::Call* call) override;
  void* RegisterMethod(const char* method) override;
  void NotifyOnStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline, grpc::CompletionQueue* cq,
                               void* tag) override;
  bool WaitForStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline) override;
  grpc::CompletionQueue* CallbackCQ() override;

  grpc::internal::Call place(const grpc::internal::RpcMethod& method, grpc::ClientContext* context,
                             grpc::CompletionQueue* cq, std::shared_ptr<grpc::Channel>& chosen);
  std::shared_ptr<grpc::Channel> pick(const filter::CallInfo& call);

  const std::string name_;
  const filter::NodeFilter filter_;
  const std::chrono::seconds timeout_;
  const DialOptions opts_;
  // Takes calls while there is no instance to take them, or after Close: they fail as unavailable.
  const std::shared_ptr<grpc::Channel> nowhere_;
  std::mutex mu_;
  std::shared_ptr<Watcher> watcher_;        // guarded by mu_; null once closed
  std::map<std::string, int64_t> current_;  // smooth WRR state by instance key; guarded by mu_
};

// Dials `name`: waits for the registry's first read, never for an instance.
Result<std::shared_ptr<ClientConn>> CreateConn(const std::string& name, const config::Config& cfg,
                                               const Registry& registry, const DialOptions& opts);

}  // namespace dms::apiclient::conn
