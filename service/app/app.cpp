#include "service/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "service/exec/exec.h"
#include "service/httpx/assemble/assemble.h"
#include "service/httpx/server.h"
#include "service/logger/logger.h"

namespace dms::app {

namespace {

constexpr auto kRegisterTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::chrono::seconds gracePeriod(const config::Config& cfg) {
  return cfg.Server.HTTP.GracePeriod > 0 ? std::chrono::seconds(cfg.Server.HTTP.GracePeriod) : kStopTimeout;
}

class GrpcTransport final : public Transport {
 public:
  explicit GrpcTransport(grpcserver::ServerPtr s) : s_(std::move(s)) {}
  Error Start() override { return s_->Start(); }
  Error Stop(const Context& ctx) override { return s_->Stop(ctx); }
  std::string Endpoint() const override { return s_->Endpoint(); }

 private:
  grpcserver::ServerPtr s_;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(httpx::ServerPtr s, std::shared_ptr<const httpx::Engine> engine)
      : engine_(std::move(engine)), s_(std::move(s)) {}
  Error Start() override { return s_->Start(); }
  Error Stop(const Context& ctx) override { return s_->Shutdown(ctx); }
  std::string Endpoint() const override { return s_->Endpoint(); }

 private:
  std::shared_ptr<const httpx::Engine> engine_;
  httpx::ServerPtr s_;
};

// The application's stop on release: deregistration, then the servers. Its thread is joined, so the application
// (and the registration on the borrowed etcd client) is gone before what it borrows.
class RunningApp final : public Running {
 public:
  RunningApp(std::shared_ptr<Application> app, std::unique_ptr<exec::Thread> runner)
      : app_(std::move(app)), runner_(std::move(runner)) {}
  ~RunningApp() override {
    if (Error err = app_->Stop()) logger::Errorf("%s", err.Text());
    runner_->Join();
  }

 private:
  std::shared_ptr<Application> app_;
  std::unique_ptr<exec::Thread> runner_;
};

// The stand-alone profiling server, shut down on release.
class RunningPprof final : public Running {
 public:
  RunningPprof(std::shared_ptr<httpx::Server> server, std::shared_ptr<httpx::Engine> engine)
      : engine_(std::move(engine)), server_(std::move(server)) {}
  ~RunningPprof() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kStopTimeout);
    if (Error err = server_->Shutdown(ctx)) logger::Errorf("Pprof HTTP server is close err %s.", err.Text());
    cancel();
  }

 private:
  std::shared_ptr<httpx::Engine> engine_;
  std::shared_ptr<httpx::Server> server_;
};

}  // namespace

// Runs each of `fns` on a thread of its own, and on the calling thread, one after another, those that no thread can
// be made for: a process at its thread limit must still start and stop its servers.
void SideBySide(std::string_view name, const std::vector<std::function<void()>>& fns) {
  std::vector<exec::Thread> threads;
  std::vector<const std::function<void()>*> here;
  for (const auto& f : fns) {
    try {
      threads.emplace_back(name, f);
    } catch (const std::system_error& e) {
      logger::Errorf("线程[%s]无法创建, 在当前线程运行: %s", std::string(name), e.what());
      here.push_back(&f);
    }
  }
  for (const auto* f : here) (*f)();
  for (auto& t : threads) t.Join();
}

namespace {

[[noreturn]] void exitNow(int code) {
  logger::Flush();  // _Exit skips the logger's own exit flush
  std::fflush(nullptr);
  // Servers may still be closing on their own threads: end without running static destructors under them.
  std::_Exit(code);
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

Error Run(const Context& ctx, const std::function<InitFunc()>& init) {
  // A write to a connection whose peer has gone (a client that reset, a connection the service shut down itself
  // when a call was cancelled) must fail with EPIPE, not end the process: some libraries write with plain write().
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  InitFunc fn = init();
  Result<std::unique_ptr<Running>> started = fn();
  if (started.err) return started.err;

  auto log = logger::WithContext(ctx);
  int code = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    log.Infof("接收到信号[%s]", SignalName(sig));
    if (sig == SIGHUP) continue;
    code = (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) ? 0 : 1;
    break;
  }
  started.value().reset();
  log.Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  exitNow(code);
}

Application::Application(std::string name, std::map<std::string, std::string> metadata,
                         std::vector<TransportPtr> servers, std::shared_ptr<Registrar> registrar,
                         std::chrono::seconds grace)
    : id_(NewTimeUUID()),
      name_(std::move(name)),
      metadata_(std::move(metadata)),
      servers_(std::move(servers)),
      registrar_(std::move(registrar)),
      grace_(grace) {}

ServiceInstance Application::Instance() const {
  std::lock_guard<std::mutex> l(mu_);
  return ServiceInstance{id_, name_, "", metadata_, endpoints_};
}

Error Application::Run() {
  std::vector<Error> errs(servers_.size());
  {
    std::vector<std::function<void()>> starts;
    for (size_t i = 0; i < servers_.size(); ++i) {
      starts.emplace_back([this, i, &errs] { errs[i] = servers_[i]->Start(); });
    }
    SideBySide(exec::kAppStartThread, starts);
  }
  for (const auto& e : errs) {
    if (e) return e;
  }
  {
    std::unique_lock<std::mutex> l(mu_);
    for (const auto& s : servers_) endpoints_.push_back(s->Endpoint());
    if (!stopping_ && registrar_) {
      l.unlock();
      auto [rctx, cancel] = Context::WithTimeout(Context::Background(), kRegisterTimeout);
      Error err = registrar_->Register(rctx, Instance());
      cancel();
      l.lock();
      if (err) return err;
      registered_ = true;
      if (stopping_) {
        // Stop ran while the registration was under way and found nothing to remove yet.
        l.unlock();
        auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), kRegisterTimeout);
        if (Error derr = registrar_->Deregister(dctx, Instance())) logger::Errorf("%s", derr.Text());
        dcancel();
        l.lock();
      }
    }
    cv_.wait(l, [this] { return stopping_; });
  }
  // Each server gets the grace period for its running requests, all at once.
  std::vector<std::function<void()>> stops;
  for (const auto& s : servers_) {
    stops.emplace_back([this, s] {
      auto [sctx, cancel] = Context::WithTimeout(Context::Background(), grace_);
      if (Error err = s->Stop(sctx)) logger::Errorf("server stop error: %s", err.Text());
      cancel();
    });
  }
  SideBySide(exec::kAppStopThread, stops);
  {
    std::lock_guard<std::mutex> l(mu_);
    servers_stopped_ = true;
  }
  cv_.notify_all();
  return nullptr;
}

Error Application::Stop() {
  Error err;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  if (registrar_) {
    auto [dctx, cancel] = Context::WithTimeout(Context::Background(), kRegisterTimeout);
    err = registrar_->Deregister(dctx, Instance());
    cancel();
  }
  cv_.notify_all();
  // The resources the handlers use are released after this returns: wait until the requests under way are
  // answered and the servers closed (bounded, should Run still be registering).
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, grace_ + kRegisterTimeout + std::chrono::seconds(1), [this] { return servers_stopped_; });
  return err;
}

Result<grpcserver::ServerPtr> InitGrpcServer(const config::Config& cfg, const Grpc& part) {
  grpcserver::Options opts;
  opts.host = cfg.Server.GRPC.Host;
  opts.port = cfg.Server.GRPC.Port;
  opts.timeout = std::chrono::seconds(std::max<int64_t>(cfg.Server.GRPC.Timeout, 0));
  opts.limit_mb = cfg.Server.GRPC.Limit;
  if (cfg.Server.GRPC.Workers > 0) opts.workers = static_cast<size_t>(cfg.Server.GRPC.Workers);
  if (cfg.Server.GRPC.MaxWorkers > 0) opts.max_workers = static_cast<size_t>(cfg.Server.GRPC.MaxWorkers);
  const auto& g = cfg.Server.GRPC;
  auto positive = [](int64_t v, size_t def) { return v > 0 ? static_cast<size_t>(v) : def; };
  opts.max_connections = positive(g.MaxConnections, 0);
  opts.max_connections_per_address = positive(g.MaxConnectionsPerAddress, opts.max_connections_per_address);
  opts.max_streams = positive(g.MaxStreams, opts.max_streams);
  opts.max_resets_per_second = g.MaxResetsPerSecond > 0 ? static_cast<double>(g.MaxResetsPerSecond) : 100;
  opts.max_header_bytes = positive(g.MaxHeaderBytes, opts.max_header_bytes);
  opts.max_threads = positive(g.MaxThreads, opts.max_threads);
  opts.io_threads = positive(g.IoThreads, 0);
  if (g.PrefaceTimeout > 0) opts.preface_timeout = std::chrono::seconds(g.PrefaceTimeout);
  opts.locale_dir = cfg.LocaleDir;
  opts.middlewares = part.Middlewares;
  opts.prefetch = part.Prefetch;
  auto s = grpcserver::Server::New(std::move(opts));
  if (s.err) return s.err;
  if (part.Router) (void)part.Router->Register(*s.value());  // the result is the service's to report
  return std::move(s.value());
}

Result<std::unique_ptr<Running>> InitApp(etcd::Client* client, config::Config cfg, const Http& http, const Grpc& grpc) {
  if (cfg.ServerName.empty()) return errors::New("服务名为空");

  std::vector<TransportPtr> servers;
  std::shared_ptr<httpx::Engine> pprof;
  if (http.Router) {
    httpx::BuildOptions opts;
    opts.swagger_doc = http.SwaggerDoc;
    auto built = httpx::BuildServer(cfg, *http.Router, http.Middlewares, opts);
    if (built.err) return built.err;
    servers.push_back(std::make_shared<HttpTransport>(std::move(built.value().server), built.value().engine));
  } else if (cfg.Pprof.Enable) {
    pprof = httpx::NewPprofEngine(cfg.Pprof.Prefix);
  }
  if (grpc.Router) {
    auto built = InitGrpcServer(cfg, grpc);
    if (built.err) return built.err;
    servers.push_back(std::make_shared<GrpcTransport>(std::move(built.value())));
  }

  if (!servers.empty()) {
    if (pprof) {
      httpx::ServerOptions o;
      o.Timeout = std::chrono::seconds(1);
      servers.push_back(std::make_shared<HttpTransport>(std::make_unique<httpx::Server>(o, pprof), pprof));
    }
    std::shared_ptr<Registrar> registrar;
    if (client) {
      registrar = std::make_shared<Registrar>(std::make_shared<EtcdRegistry>(*client), cfg.Endpoints);
    }
    auto application =
        std::make_shared<Application>(cfg.ServerName, cfg.Server.Metadata, servers, registrar, gracePeriod(cfg));
    // The running application owns the thread that runs it and joins it after the stop.
    auto runner = std::make_unique<exec::Thread>(exec::kAppRunThread, [application] {
      if (Error err = application->Run()) {
        std::fprintf(stderr, "failed to server: %s\n", err.Text().c_str());
        // Also where the operator reads the service's log (a file, when so configured).
        logger::Errorf("failed to server: %s", err.Text());
        exitNow(1);
      }
    });
    return std::unique_ptr<Running>(std::make_unique<RunningApp>(std::move(application), std::move(runner)));
  }

  if (!pprof) return std::make_unique<Running>();
  httpx::ServerOptions o;
  o.host = cfg.Pprof.Host;
  o.port = static_cast<uint16_t>(cfg.Pprof.Port);
  auto server = std::make_shared<httpx::Server>(o, pprof);
  // Start returns once the port listens; the server's own threads serve it.
  logger::Infof("Pprof HTTP server is running at %s.", server->Address());
  if (Error err = server->Start()) logger::Errorf("Pprof HTTP server err %s.", err.Text());
  return std::unique_ptr<Running>(std::make_unique<RunningPprof>(std::move(server), std::move(pprof)));
}

}  // namespace dms::app
