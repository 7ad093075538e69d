/*
 * Assembles and runs a gRPC server that opens no port itself: a Door listens and hands accepted
 * sockets to it. New prepares the middleware chain and the builder, services are registered on
 * that builder, and Start then builds the server and lets the door pass connections. During the
 * build a plugin copies the list of registered services into MetadataService, which answers
 * listing calls and the health service's lookups from it. Stop closes the door to new connections,
 * lets running calls drain and closes the relays last.
 */
#include "service/grpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/ext/channelz_service_plugin.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "metadata/metadata.grpc.pb.h"
#include "service/exec/exec.h"
#include "service/exec/tsan.h"
#include "service/grpc/door.h"
#include "service/grpc/health.h"
#include "service/logger/logger.h"
#include "service/util/netx/netx.h"

namespace dms::grpcserver {

namespace mw = middleware;

// A limit of 4 gives 4194304 bytes; 0 or a negative one gives 16777216.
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
    // Sorted so that ListServices replies in a stable order.
    std::sort(services_.begin(), services_.end());
  }

  grpc::ServerUnaryReactor* ListServices(grpc::CallbackServerContext* call, const ::metadata::ListServicesRequest*,
                                         ::metadata::ListServicesReply* reply) override {
    std::vector<std::string> names;
    {
      // Copied so that the descriptor lookups below run without the lock.
      std::lock_guard<std::mutex> l(mu_);
      names = services_;
    }
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& n : names) {
      reply->add_services(n);
      // A service without a compiled-in descriptor is listed by name but contributes no methods.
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
    // NOT_FOUND covers both a name this server does not serve, even if its descriptor is linked
    // in, and a served one without a descriptor.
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
    // Marking the file before visiting its imports keeps a shared import from being added twice.
    // Imports go out first, so a reader can build the files in order: if a imports b and c, and
    // both import d, the set is d, b, c, a.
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
  // BuildAndStart calls this after the services are registered, so the list is complete.
  void Finish(grpc::ServerInitializer* si) override { svc_->SetServices(*si->GetServiceList()); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<MetadataService> svc_;
};

// An option adds the plugin to a single builder, which ties each server's list to its own
// MetadataService; initProcessPlugins, in contrast, affects the builders of the whole process.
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
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" and 9000 give
  // "[::1]:9000".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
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
  // The first entry is outermost. Error conversion is innermost, so errors made by the deadline,
  // the service's middlewares or recovery itself are not converted.
  chain.push_back(mw::Timeout(opts.timeout));
  for (auto& m : opts.middlewares) chain.push_back(m);
  chain.push_back(mw::Recovery());
  std::error_code ec;
  // With the error code argument, a path that cannot be examined counts as no directory instead of
  // throwing.
  if (!opts.locale_dir.empty() && std::filesystem::is_directory(opts.locale_dir, ec)) {
    auto conv = mw::UnaryError(opts.locale_dir);
    if (conv.err) return conv.err;
    chain.push_back(std::move(conv.value()));
  }
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  // The health service already holds the address of chain_, so it sees the chain assigned here.
  s->chain_ = mw::Chain(std::move(chain));
  return s;
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  // Must come before the ServerBuilder is made: its constructor picks up the process-wide plugins.
  initProcessPlugins();
  builder_ = std::make_unique<grpc::ServerBuilder>();
  metadata_ = std::make_shared<MetadataService>();
  // gRPC takes an int: a limit of 4096 megabytes would be 4294967296 bytes and is cut to
  // 2147483647.
  const int max = static_cast<int>(std::min<int64_t>(MaxMessageBytes(opts_.limit_mb), INT32_MAX));
  builder_->SetMaxReceiveMessageSize(max);
  builder_->SetMaxSendMessageSize(max);
  // Advertised to every connection: a client holds at most this many calls at once on one connection.
  builder_->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                               static_cast<int>(std::clamp<size_t>(opts_.max_streams, 1, INT32_MAX)));
  // The built-in blocking services (reflection, diagnostics) hold a thread per open stream: past the bound a new
  // one is refused instead of taking the process's threads.
  grpc::ResourceQuota quota("dms-grpc-server");
  quota.SetMaxThreads(static_cast<int>(std::clamp<size_t>(opts_.max_threads, 4, INT32_MAX)));
  builder_->SetResourceQuota(quota);
  builder_->SetOption(std::make_unique<ServiceListOption>(metadata_));
  // The builder keeps plain pointers to the services, so metadata_ and health_ must outlive
  // server_.
  builder_->RegisterService(metadata_.get());
  health_ = std::make_unique<HealthService>(
      &chain_, [metadata = metadata_](const std::string& name) { return metadata->Serves(name); });
  builder_->RegisterService(health_.get());
}

Server::~Server() {
  (void)Stop(Context::Background());  // reports nothing: stopping twice is a no-op
  // The server refers to the registered services, so it must be gone before owned_ releases them.
  server_.reset();
  owned_.clear();
}

Error Server::Start() {
  std::lock_guard<std::mutex> l(mu_);
  // A Stop before Start is final too: stopped_ never goes back to false.
  if (server_ || stopped_) return errors::New("grpc server already started");
  DoorOptions d;
  d.host = opts_.host;
  d.port = opts_.port;
  d.max_connections = opts_.max_connections;
  d.max_connections_per_address = opts_.max_connections_per_address;
  d.resets_per_second = opts_.max_resets_per_second > 0 ? opts_.max_resets_per_second : 100;
  d.frames.max_header_block = opts_.max_header_bytes > 0 ? opts_.max_header_bytes : 64 * 1024;
  // gRPC refuses streams past its limit only once the client has acknowledged it; the door bounds the rest.
  d.frames.max_open_streams = 2 * std::max<size_t>(opts_.max_streams, 1) + 16;
  d.preface_timeout = opts_.preface_timeout;
  d.threads = opts_.io_threads > 0 ? opts_.io_threads : std::clamp<size_t>(exec::Cores(), 1, 4);
  // Holding hand_mu_ through the handover makes Stop wait for one in progress; once Stop has
  // cleared taking_, server_ receives no more sockets.
  auto door = Door::Listen(d, [this](int fd, const std::string& peer) {
    std::lock_guard<std::mutex> hl(hand_mu_);
    if (!taking_) return false;
    RememberPeer(fd, peer);
    grpc::AddInsecureChannelFromFd(server_.get(), fd);
    return true;
  });
  // server_ is still unset, so Start may be tried again after a failure to listen.
  if (door.err) return door.err;
  // Every connection comes through the door: the server itself listens on no port.
  server_ = builder_->BuildAndStart();
  if (!server_) return errors::New("grpc server cannot start");
  door_ = std::move(door.value());
  port_ = door_->Port();
  {
    std::lock_guard<std::mutex> hl(hand_mu_);
    taking_ = true;
  }
  // The door starts after taking_ is set, or the first connections would be turned away.
  door_->Start();
  health_->SetServing(true);
  return nullptr;
}

Error Server::Stop(const Context& ctx) {
  // Held to the end, so a second Stop running at the same time returns only after the first has
  // finished.
  std::unique_lock<std::mutex> l(mu_);
  if (stopped_) return nullptr;
  stopped_ = true;
  if (!server_) return nullptr;
  health_->Shutdown();
  door_->StopAccepting();
  {
    std::lock_guard<std::mutex> hl(hand_mu_);
    taking_ = false;
  }
  // Calls still running when the context ends are cancelled.
  auto deadline = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  // The deadline is carried over to the system clock as remaining time: 5 seconds left become now
  // plus 5 seconds. A context that has ended without a deadline cancels the calls at once; with
  // neither, they have a year.
  if (auto d = ctx.Deadline()) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now());
  } else if (ctx.Done()) {
    deadline = std::chrono::system_clock::now();
  }
  server_->Shutdown(deadline);
  // The relays carried the server's last frames; what a client still holds open goes now.
  door_->Close();
  // Shutdown returns once every call's OnDone has run, on gRPC's threads.
  exec::TsanAcquire(health_.get());
  exec::TsanCallsServed();
  return nullptr;
}

std::string Server::Address() const { return joinHostPort(opts_.host, port_ != 0 ? port_ : opts_.port); }

std::string Server::Endpoint() const {
  std::string host = opts_.host;
  // A wildcard address is for listening and names no host that a client could dial.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = LocalInterfaceAddress();
  return "grpc://" + joinHostPort(host, port_);
}

std::string LocalInterfaceAddress() { return netx::LocalInterfaceAddress(); }

}  // namespace dms::grpcserver
