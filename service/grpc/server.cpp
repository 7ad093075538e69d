#include "service/grpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/channelz_service_plugin.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "metadata/metadata.grpc.pb.h"
#include "service/exec/tsan.h"
#include "service/grpc/health.h"
#include "service/logger/logger.h"
#include "service/util/netx/netx.h"

namespace dms::grpcserver {

namespace mw = middleware;

int64_t MaxMessageBytes(int64_t limit_mb) { return (limit_mb > 0 ? limit_mb : 16) * 1024 * 1024; }

// Lists the served services and returns the descriptors that the process knows of.
class MetadataService final : public ::metadata::Metadata::CallbackService {
 public:
  bool Serves(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return std::find(services_.begin(), services_.end(), name) != services_.end();
  }

  void SetServices(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> l(mu_);
    services_ = names;
    std::sort(services_.begin(), services_.end());
  }

  grpc::ServerUnaryReactor* ListServices(grpc::CallbackServerContext* call, const ::metadata::ListServicesRequest*,
                                         ::metadata::ListServicesReply* reply) override {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> l(mu_);
      names = services_;
    }
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& n : names) {
      reply->add_services(n);
      if (const auto* sd = pool->FindServiceByName(n)) {
        for (int i = 0; i < sd->method_count(); ++i) reply->add_methods("/" + n + "/" + sd->method(i)->name());
      }
    }
    auto* r = call->DefaultReactor();
    r->Finish(grpc::Status::OK);
    exec::TsanCallServed();  // the default reactor has no OnDone of ours
    return r;
  }

  grpc::ServerUnaryReactor* GetServiceDesc(grpc::CallbackServerContext* call,
                                           const ::metadata::GetServiceDescRequest* req,
                                           ::metadata::GetServiceDescReply* reply) override {
    auto* r = call->DefaultReactor();
    bool served;
    {
      std::lock_guard<std::mutex> l(mu_);
      served = std::find(services_.begin(), services_.end(), req->name()) != services_.end();
    }
    const auto* sd =
        served ? google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(req->name()) : nullptr;
    if (sd == nullptr) {
      r->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "service " + req->name() + " not found"));
      exec::TsanCallServed();
      return r;
    }
    std::set<std::string> seen;
    addFile(sd->file(), seen, reply->mutable_file_desc_set());
    r->Finish(grpc::Status::OK);
    exec::TsanCallServed();
    return r;
  }

 private:
  static void addFile(const google::protobuf::FileDescriptor* f, std::set<std::string>& seen,
                      google::protobuf::FileDescriptorSet* out) {
    if (!seen.insert(f->name()).second) return;
    for (int i = 0; i < f->dependency_count(); ++i) addFile(f->dependency(i), seen, out);
    f->CopyTo(out->add_file());
  }

  std::mutex mu_;
  std::vector<std::string> services_;  // guarded by mu_
};

namespace {

// Hands the server's service list to the metadata service once the server is built.
class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<MetadataService> svc) : svc_(std::move(svc)) {}
  std::string name() override { return "dms_service_list"; }
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer* si) override { svc_->SetServices(*si->GetServiceList()); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<MetadataService> svc_;
};

class ServiceListOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<MetadataService> svc) : svc_(std::move(svc)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(svc_));
  }

 private:
  std::shared_ptr<MetadataService> svc_;
};

std::string joinHostPort(const std::string& host, int64_t port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Whether this machine can open an IPv6 socket, so that the wildcard listener takes both families.
bool ipv6Available() {
  static const bool ok = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::close(fd);
    return bound;
  }();
  return ok;
}

// An empty host listens on every interface of both families (one dual-stack socket), IPv4 alone when the
// machine has no IPv6.
std::string listenHost(const std::string& host) {
  if (!host.empty()) return host;
  return ipv6Available() ? "::" : "0.0.0.0";
}

void initProcessPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::channelz::experimental::InitChannelzService();
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  std::vector<mw::Middleware> chain;
  chain.push_back(mw::Timeout(opts.timeout));
  for (auto& m : opts.middlewares) chain.push_back(m);
  chain.push_back(mw::Recovery());
  std::error_code ec;
  if (!opts.locale_dir.empty() && std::filesystem::is_directory(opts.locale_dir, ec)) {
    auto conv = mw::UnaryError(opts.locale_dir);
    if (conv.err) return conv.err;
    chain.push_back(std::move(conv.value()));
  }
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  s->chain_ = mw::Chain(std::move(chain));
  return s;
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  initProcessPlugins();
  builder_ = std::make_unique<grpc::ServerBuilder>();
  metadata_ = std::make_shared<MetadataService>();
  const int max = static_cast<int>(std::min<int64_t>(MaxMessageBytes(opts_.limit_mb), INT32_MAX));
  builder_->SetMaxReceiveMessageSize(max);
  // gRPC listens with SO_REUSEPORT by default, so a port another process (of the same user) listens on would be
  // shared with it, and clients would land on either. A taken port must fail the start instead.
  builder_->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder_->SetMaxSendMessageSize(max);
  builder_->SetOption(std::make_unique<ServiceListOption>(metadata_));
  builder_->RegisterService(metadata_.get());
  health_ = std::make_unique<HealthService>(
      &chain_, [metadata = metadata_](const std::string& name) { return metadata->Serves(name); });
  builder_->RegisterService(health_.get());
}

Server::~Server() {
  (void)Stop(Context::Background());  // reports nothing: stopping twice is a no-op
  server_.reset();
  owned_.clear();
}

Error Server::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (server_ || stopped_) return errors::New("grpc server already started");
  const std::string listen = joinHostPort(listenHost(opts_.host), opts_.port);
  builder_->AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
  server_ = builder_->BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    return errors::New("grpc server cannot listen on " + listen);
  }
  health_->SetServing(true);
  return nullptr;
}

Error Server::Stop(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (stopped_) return nullptr;
  stopped_ = true;
  if (!server_) return nullptr;
  health_->Shutdown();
  // Calls still running when the context ends are cancelled.
  auto deadline = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  if (auto d = ctx.Deadline()) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now());
  } else if (ctx.Done()) {
    deadline = std::chrono::system_clock::now();
  }
  server_->Shutdown(deadline);
  // Shutdown returns once every call's OnDone has run, on gRPC's threads.
  exec::TsanAcquire(health_.get());
  exec::TsanCallsServed();
  return nullptr;
}

std::string Server::Address() const { return joinHostPort(opts_.host, port_ != 0 ? port_ : opts_.port); }

std::string Server::Endpoint() const {
  std::string host = opts_.host;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = LocalInterfaceAddress();
  return "grpc://" + joinHostPort(host, port_);
}

std::string LocalInterfaceAddress() { return netx::LocalInterfaceAddress(); }

}  // namespace dms::grpcserver
