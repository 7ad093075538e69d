#include "apiclient/conn/conn.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/call.h>
#include <grpcpp/impl/call_op_set_interface.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>

#include <thread>

#include "apiclient/metadata/metadata.h"
#include "service/logger/logger.h"

namespace dms::apiclient::conn {

namespace {

// The instance channels are grpc::Channel objects whose call creation is not public; an explicit instantiation may
// name private members, which gives this channel the one entry point it forwards to.
template <class Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type Member(Tag) { return M; }
};
struct CreateCallTag {
  using type = grpc::internal::Call (grpc::ChannelInterface::*)(const grpc::internal::RpcMethod&, grpc::ClientContext*,
                                                                grpc::CompletionQueue*);
  friend type Member(CreateCallTag);
};
struct CallbackCQTag {
  using type = grpc::CompletionQueue* (grpc::ChannelInterface::*)();
  friend type Member(CallbackCQTag);
};
struct NotifyTag {
  using type = void (grpc::ChannelInterface::*)(grpc_connectivity_state, gpr_timespec, grpc::CompletionQueue*, void*);
  friend type Member(NotifyTag);
};
struct WaitTag {
  using type = bool (grpc::ChannelInterface::*)(grpc_connectivity_state, gpr_timespec);
  friend type Member(WaitTag);
};
struct SendMetadataTag {
  using type = std::multimap<std::string, std::string> grpc::ClientContext::*;
  friend type Member(SendMetadataTag);
};
template struct Expose<CreateCallTag, &grpc::ChannelInterface::CreateCall>;
template struct Expose<CallbackCQTag, &grpc::ChannelInterface::CallbackCQ>;
template struct Expose<NotifyTag, &grpc::ChannelInterface::NotifyOnStateChangeImpl>;
template struct Expose<WaitTag, &grpc::ChannelInterface::WaitForStateChangeImpl>;
template struct Expose<SendMetadataTag, &grpc::ClientContext::send_initial_metadata_>;

// Fails the call it is set on before anything is sent.
class FailPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  FailPlugin(grpc::StatusCode code, std::string text) : code_(code), text_(std::move(text)) {}
  bool IsBlocking() const override { return false; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>*) override {
    return grpc::Status(code_, text_);
  }

 private:
  grpc::StatusCode code_;
  std::string text_;
};

// Holds a call whose deadline has passed until the deadline ends it, so it is neither sent nor reported as
// anything but past its deadline.
class ExpiredPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  bool IsBlocking() const override { return true; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
};

void failCall(grpc::ClientContext* context, grpc::StatusCode code, std::string text) {
  context->set_credentials(grpc::experimental::MetadataCredentialsFromPlugin(
      std::make_unique<FailPlugin>(code, std::move(text)), GRPC_SECURITY_NONE));
}

std::string first(const std::multimap<std::string, std::string>& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? std::string() : it->second;
}

}  // namespace

ClientConn::ClientConn(std::string name, std::shared_ptr<Watcher> watcher, filter::NodeFilter filter,
                       std::chrono::seconds timeout, DialOptions opts)
    : name_(std::move(name)),
      filter_(std::move(filter)),
      timeout_(timeout),
      opts_(std::move(opts)),
      nowhere_(grpc::CreateChannel("unix:/nonexistent/dms-no-instance", grpc::InsecureChannelCredentials())),
      watcher_(std::move(watcher)) {}

ClientConn::~ClientConn() { (void)Close(); }

Error ClientConn::Close() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    w = std::move(watcher_);
    current_.clear();
  }
  if (w) w->Close();
  return nullptr;
}

grpc_connectivity_state ClientConn::GetState(bool) {
  std::lock_guard<std::mutex> g(mu_);
  if (!watcher_) return GRPC_CHANNEL_SHUTDOWN;
  return watcher_->Snapshot().empty() ? GRPC_CHANNEL_TRANSIENT_FAILURE : GRPC_CHANNEL_READY;
}

std::shared_ptr<grpc::Channel> ClientConn::pick(const filter::CallInfo& call) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    w = watcher_;
  }
  if (!w) return nullptr;
  auto entries = w->Snapshot();
  std::vector<filter::Node> nodes;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
  for (auto& e : entries) {
    nodes.push_back(e.node);
    channels[e.node.ID + "|" + e.node.Address] = e.channel;
  }
  std::vector<filter::Node> kept = filter_ ? filter_(call, nodes) : nodes;
  if (kept.empty()) return nullptr;
  // Smooth weighted round robin over what passed the filter.
  std::lock_guard<std::mutex> g(mu_);
  int64_t total = 0;
  const filter::Node* best = nullptr;
  int64_t best_cur = 0;
  for (const auto& n : kept) {
    int64_t& cur = current_[n.ID + "|" + n.Address];
    cur += n.Weight;
    total += n.Weight;
    if (best == nullptr || cur > best_cur) {
      best = &n;
      best_cur = cur;
    }
  }
  const std::string key = best->ID + "|" + best->Address;
  current_[key] -= total;
  // Forget instances that are gone so the state does not grow.
  for (auto it = current_.begin(); it != current_.end();) {
    it = channels.count(it->first) ? std::next(it) : current_.erase(it);
  }
  return channels[key];
}

grpc::internal::Call ClientConn::place(const grpc::internal::RpcMethod& method, grpc::ClientContext* context,
                                       grpc::CompletionQueue* cq, std::shared_ptr<grpc::Channel>& chosen) {
  const std::string name = method.name();
  if (method.method_type() == grpc::internal::RpcMethod::NORMAL_RPC) {
    const auto limit = std::chrono::system_clock::now() + timeout_;
    if (context->deadline() > limit) context->set_deadline(limit);
  }
  auto& md = context->*Member(SendMetadataTag{});
  filter::CallInfo info{name, first(md, std::string(metadata::kProjectKey))};
  std::shared_ptr<grpc::Channel> ch = pick(info);
  if (!ch) ch = nowhere_;
  chosen = ch;

  const std::string auth_key(metadata::kAuthorizationKey);
  if (first(md, auth_key).empty()) {
    // An empty caller value is replaced, never sent beside the service's token.
    md.erase(auth_key);
    for (const auto& cred : opts_.creds) {
      auto got = cred->GetRequestMetadata(name, md, context->deadline());
      if (got.err) {
        const auto now = std::chrono::system_clock::now();
        if (now >= context->deadline()) {
          // The caller's time ran out while waiting for the token: the call ends as past its deadline, unsent.
          context->set_deadline(now);
          context->set_credentials(
              grpc::experimental::MetadataCredentialsFromPlugin(std::make_unique<ExpiredPlugin>(), GRPC_SECURITY_NONE));
        } else {
          failCall(context, grpc::StatusCode::UNAUTHENTICATED, got.err.Text());
        }
        break;
      }
      for (const auto& [k, v] : got.value()) {
        std::string key = k;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        context->AddMetadata(key, v);
      }
    }
  }
  return (ch.get()->*Member(CreateCallTag{}))(method, context, cq);
}

grpc::internal::Call ClientConn::CreateCall(const grpc::internal::RpcMethod& method, grpc::ClientContext* context,
                                            grpc::CompletionQueue* cq) {
  std::shared_ptr<grpc::Channel> chosen;
  try {
    return place(method, context, cq, chosen);
  } catch (const std::exception& e) {
    // A fault while placing the call fails that call only.
    logger::Errorf("grpc client call %s panic: %s", method.name(), e.what());
    failCall(context, grpc::StatusCode::INTERNAL, std::string("panic: ") + e.what());
  } catch (...) {
    logger::Errorf("grpc client call %s panic", method.name());
    failCall(context, grpc::StatusCode::INTERNAL, "panic");
  }
  // On the picked instance, so the failure set above is what the caller sees; it is never sent.
  if (!chosen) chosen = nowhere_;
  return (chosen.get()->*Member(CreateCallTag{}))(method, context, cq);
}

void ClientConn::PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops, grpc::internal::Call* call) {
  // Calls are created by the instance channels, which perform their own ops; this is only reached by a caller
  // that holds a call of ours directly.
  ops->FillOps(call);
}

void* ClientConn::RegisterMethod(const char*) {
  // Registration is per channel; calls go to several, so they travel unregistered.
  return nullptr;
}

void ClientConn::NotifyOnStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline,
                                         grpc::CompletionQueue* cq, void* tag) {
  (nowhere_.get()->*Member(NotifyTag{}))(last_observed, deadline, cq, tag);
}

bool ClientConn::WaitForStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline) {
  return (nowhere_.get()->*Member(WaitTag{}))(last_observed, deadline);
}

grpc::CompletionQueue* ClientConn::CallbackCQ() { return (nowhere_.get()->*Member(CallbackCQTag{}))(); }

Result<std::shared_ptr<ClientConn>> CreateConn(const std::string& name, const config::Config& cfg,
                                               const Registry& registry, const DialOptions& opts) {
  const auto& md = config::FilterMetadata(cfg, name);
  logger::Infof("grpc create conn,serviceName: %s config: %s", name, config::LogText(cfg));
  auto watcher = registry.Watch(name);
  if (watcher.err) return watcher.err;
  const uint64_t timeout = cfg.Timeout == 0 ? config::kDefaultTimeout : cfg.Timeout;
  return std::make_shared<ClientConn>(name, std::move(watcher.value()), filter::Metadata(md),
                                      std::chrono::seconds(timeout), opts);
}

}  // namespace dms::apiclient::conn
