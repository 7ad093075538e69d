// The service's configuration record: the framework section `App` and the service's own `Operation` and
// `Service` sections, loaded once per process into `C`.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/json/record.h"

namespace dms::internal::config {

// The operation backend.
struct Operation {
  std::string Schema;      // URL scheme
  std::string Host;        // host and port
  std::string PrivateKey;  // PEM text of the signing key: a secret

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Schema", "Schema", &Operation::Schema),
                           json::Field("Host", "Host", &Operation::Host),
                           json::Field("PrivateKey", "PrivateKey", &Operation::PrivateKey));
  }
};

struct Service {
  int64_t Timeout = 0;  // seconds for one automatic-reload run; 0 becomes 60
  bool CloseLogWithService = false;
  bool CloseDriverInstruct = false;
  int64_t ScriptThreads = 0;  // JS threads of the script runner; 0 or less: one per core, 2 to 16
  // Script engines: seconds one stays unused before it is dropped and its memory given back (0 or less: 300), and
  // how many of all projects are kept at once, holding how many MiB in all (0 or less: 1000 and 2048).
  int64_t ScriptExpiry = 0;
  int64_t ScriptEngines = 0;
  int64_t ScriptEnginesMB = 0;
  // All projects' command steps under way at once at most, and one project's commands waiting for them before the
  // busy answer (0 or less: 64 and 1024).
  int64_t CommandShare = 0;
  int64_t CommandQueue = 0;
  // All projects' driver calls (Event, CommandLog, UpdateTableData) under way at once at most, and one project's
  // waiting before RESOURCE_EXHAUSTED (0 or less: 32 and 2048).
  int64_t DriverCallShare = 0;
  int64_t DriverCallQueue = 0;
  // The two wholes above follow the latency of their work, between ShareFloor (0 or less: the cores, at least 4)
  // and the setting; FixedShares keeps each at its setting.
  bool FixedShares = false;
  int64_t ShareFloor = 0;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Timeout", "Timeout", &Service::Timeout),
                           json::Field("CloseLogWithService", "CloseLogWithService", &Service::CloseLogWithService),
                           json::Field("CloseDriverInstruct", "CloseDriverInstruct", &Service::CloseDriverInstruct),
                           json::Field("ScriptThreads", "ScriptThreads", &Service::ScriptThreads),
                           json::Field("ScriptExpiry", "ScriptExpiry", &Service::ScriptExpiry),
                           json::Field("ScriptEngines", "ScriptEngines", &Service::ScriptEngines),
                           json::Field("ScriptEnginesMB", "ScriptEnginesMB", &Service::ScriptEnginesMB),
                           json::Field("CommandShare", "CommandShare", &Service::CommandShare),
                           json::Field("CommandQueue", "CommandQueue", &Service::CommandQueue),
                           json::Field("DriverCallShare", "DriverCallShare", &Service::DriverCallShare),
                           json::Field("DriverCallQueue", "DriverCallQueue", &Service::DriverCallQueue),
                           json::Field("FixedShares", "FixedShares", &Service::FixedShares),
                           json::Field("ShareFloor", "ShareFloor", &Service::ShareFloor));
  }
};

struct Config {
  dms::config::Config App;
  config::Operation Operation;
  config::Service Service;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("App", "App", &Config::App),
                           json::Field("Operation", "Operation", &Config::Operation),
                           json::Field("Service", "Service", &Config::Service));
  }
};

// The process's configuration, filled by MustLoad.
extern Config C;

// Loads `path`, the environment and, with App.Etcd.Endpoints set, the etcd keys under App.EtcdConfig into C, at
// most once per process; a Service.Timeout of 0 becomes 60. A failure is written to standard error with date and
// time and ends the process with exit code 1.
void MustLoad(const Context& ctx, const std::string& path);

// Writes the whole of C as indented JSON, every secret masked, and a newline to standard output when
// App.PrintConfig is set ("[CONFIG] JSON marshal error: …" without a line end when it cannot be encoded).
void PrintWithJSON();

}  // namespace dms::internal::config
