// fake-platform: a stand-in for the platform's gRPC services (core, spm, flow, flow engine, report, warning,
// data service, and the two platform-facing methods of DriverService) for tests and local runs.
//
//   fake-platform [--fixtures DIR] [--etcd HOST:PORT] [--register NAME[:key=value,...]]... [--host H]
//                 [--admin-port P] [--ready-file FILE] [--journal FILE]
//
// Every --register makes one instance with its own gRPC port, registered in etcd under
// "/microservices/NAME/<id>" with the given metadata (without --register: one instance for each of the platform's
// discovery names). Answers come from the fixtures and the per-method scripts; the admin endpoint changes them
// while running. Interrupt, terminate or quit deregisters the instances and exits with 0.
#include <absl/synchronization/mutex.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "service/app/registry.h"
#include "service/etcd/client.h"
#include "service/httpx/engine.h"
#include "service/httpx/server.h"
#include "tools/fake-platform/admin.h"
#include "tools/fake-platform/service.h"
#include "tools/fake-platform/state.h"

namespace {

using namespace dms;
using namespace dms::fakeplatform;
namespace fs = std::filesystem;

const std::vector<std::string> kPlatformNames = {"spm",    "core",         "flow",        "warning",
                                                 "driver", "data-service", "flow-engine", "report"};

struct Instance {
  app::ServiceInstance record;
  std::unique_ptr<GenericService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// "name" or "name:key=value,key=value".
Result<app::ServiceInstance> parseSpec(const std::string& spec) {
  app::ServiceInstance in;
  const size_t colon = spec.find(':');
  in.Name = spec.substr(0, colon);
  if (in.Name.empty() || in.Name.find('/') != std::string::npos) return errors::New("invalid service name in " + spec);
  if (colon != std::string::npos) {
    std::string rest = spec.substr(colon + 1);
    size_t pos = 0;
    while (pos <= rest.size() && !rest.empty()) {
      const size_t comma = rest.find(',', pos);
      const std::string pair = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) return errors::New("invalid metadata pair \"" + pair + "\" in " + spec);
      in.Metadata[pair.substr(0, eq)] = pair.substr(eq + 1);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  in.ID = app::NewUUID();
  return in;
}

std::string readyJson(const std::vector<Instance>& instances, const std::string& admin) {
  json::Value v = json::Value::object();
  v["pid"] = static_cast<int64_t>(::getpid());
  v["admin"] = admin;
  json::Value list = json::Value::array();
  for (const auto& in : instances) {
    list.push_back({{"name", in.record.Name},
                    {"id", in.record.ID},
                    {"endpoint", in.record.Endpoints.front()},
                    {"metadata", in.record.Metadata}});
  }
  v["instances"] = std::move(list);
  return v.dump();
}

Error writeAtomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text << '\n';
    if (!f) return errors::New("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return errors::New("cannot rename " + tmp.string() + ": " + ec.message());
  return nullptr;
}

int run(int argc, char** argv) {
  // gRPC's locks are abseil mutexes, and this abseil build checks every lock order for cycles (a debug aid with a
  // graph update and a stack walk per lock pair): off, as abseil's release builds have it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App cli{"Stand-in for the platform's gRPC services"};
  std::string fixtures, etcd_addr, host = "127.0.0.1", ready_file, journal_file;
  std::vector<std::string> specs;
  uint16_t admin_port = 0;
  cli.add_option("--fixtures", fixtures, "directory of fixture JSON files");
  cli.add_option("--etcd", etcd_addr, "etcd endpoint host:port; no registration without it");
  cli.add_option("--register", specs, "NAME[:key=value,...], one instance each (default: every platform name)");
  cli.add_option("--host", host, "listening host of the gRPC servers");
  cli.add_option("--admin-port", admin_port, "port of the admin endpoint (0: any free port)");
  cli.add_option("--ready-file", ready_file, "written with the addresses once everything is up");
  cli.add_option("--journal", journal_file, "also append the journal lines to this file");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  LinkProtocolFiles();
  State state(fixtures, journal_file);
  if (Error err = state.Load()) {
    std::cerr << "fake-platform: " << err.Text() << "\n";
    return 1;
  }

  if (specs.empty()) specs = kPlatformNames;
  std::vector<Instance> instances;
  for (const auto& spec : specs) {
    auto r = parseSpec(spec);
    if (r.err) {
      std::cerr << "fake-platform: " << r.err.Text() << "\n";
      return 1;
    }
    Instance in;
    in.record = std::move(r.value());
    in.service = std::make_unique<GenericService>(state, InstanceInfo{in.record.Name, in.record.ID});
    grpc::ServerBuilder b;
    b.AddListeningPort(host + ":0", grpc::InsecureServerCredentials(), &in.port);
    b.RegisterCallbackGenericService(in.service.get());
    in.server = b.BuildAndStart();
    if (in.server == nullptr || in.port == 0) {
      std::cerr << "fake-platform: cannot listen on " << host << "\n";
      return 1;
    }
    const std::string reg_host = (host.empty() || host == "0.0.0.0") ? httpx::LocalInterfaceAddress() : host;
    in.record.Endpoints = {"grpc://" + reg_host + ":" + std::to_string(in.port)};
    instances.push_back(std::move(in));
  }

  (void)httpx::SetMode("release");
  std::string ready_text;
  std::mutex ready_mu;
  httpx::ServerOptions hopts;
  hopts.host = "127.0.0.1";  // the admin endpoint changes answers: never beyond loopback
  hopts.port = admin_port;
  hopts.workers = 4;
  hopts.io_threads = 1;
  httpx::Server admin(hopts, AdminRoutes(state, [&] {
                        std::lock_guard<std::mutex> g(ready_mu);
                        return ready_text;
                      }));
  if (Error err = admin.Start()) {
    std::cerr << "fake-platform: admin endpoint: " << err.Text() << "\n";
    return 1;
  }

  etcd::ClientPtr etcd_client;
  std::unique_ptr<app::EtcdRegistry> registry;
  int code = 0;
  if (!etcd_addr.empty()) {
    etcd::Config cfg;
    cfg.Endpoints = {etcd_addr};
    cfg.DialTimeout = 10;
    auto c = etcd::New(Context::Background(), cfg);
    if (c.err) {
      std::cerr << "fake-platform: etcd: " << c.err.Text() << "\n";
      code = 1;
    } else {
      etcd_client = std::move(c.value());
      registry = std::make_unique<app::EtcdRegistry>(*etcd_client);
      for (const auto& in : instances) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        Error err = registry->Register(ctx, in.record);
        cancel();
        if (err) {
          std::cerr << "fake-platform: register " << in.record.Name << ": " << err.Text() << "\n";
          code = 1;
          break;
        }
      }
    }
  }

  if (code == 0) {
    {
      std::lock_guard<std::mutex> g(ready_mu);
      ready_text = readyJson(instances, admin.Address());
    }
    if (!ready_file.empty()) {
      if (Error err = writeAtomically(ready_file, ready_text)) {
        std::cerr << "fake-platform: " << err.Text() << "\n";
        code = 1;
      }
    }
  }
  if (code == 0) {
    std::cout << ready_text << std::endl;
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) break;
      if (sig != SIGHUP) break;
    }
  }

  if (registry) {
    for (const auto& in : instances) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      if (Error err = registry->Deregister(ctx, in.record)) {
        std::cerr << "fake-platform: deregister " << in.record.Name << ": " << err.Text() << "\n";
      }
      cancel();
    }
    registry.reset();
  }
  if (etcd_client) (void)etcd_client->Close();  // nothing is left to do with a failure at exit
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)admin.Shutdown(ctx);  // the process ends either way
    cancel();
  }
  for (auto& in : instances) in.server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
