// Configuration loading. A service keeps its settings in one record of its own whose section `App` is the
// framework record `Config` below; the loader fills that record from a file, the environment and, when etcd is
// configured, every key under an etcd prefix.
//
//   struct ServiceConfig {
//     config::Config App;
//     OperationSection Operation;
//     ServiceSection Service;
//     static constexpr auto Fields() { ... }
//   };
//   ServiceConfig c;
//   Error err = config::Load(ctx, path, c, [](ServiceConfig& c) { if (c.Service.Timeout == 0) c.Service.Timeout = 60;
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service/config/decode.h"
#include "service/config/settings.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/etcd/client.h"
#include "service/json/json.h"
#include "service/json/record.h"
#include "service/logger/logger.h"
#include "service/redisdb/redisdb.h"
#include "service/util/mq/mq.h"

namespace dms::config {

#define DMS_CONFIG_FIELD(T, name) json::Field(#name, #name, &T::name)

struct Captcha {  // never read
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Captcha, Store), DMS_CONFIG_FIELD(Captcha, Length),
                           DMS_CONFIG_FIELD(Captcha, Width), DMS_CONFIG_FIELD(Captcha, Height),
                           DMS_CONFIG_FIELD(Captcha, RedisDB), DMS_CONFIG_FIELD(Captcha, RedisPrefix));
  }
};

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds per request; 0: no deadline
  // Never read.
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  // Limits against overload; 0 or less takes the default.
  // Open connections; beyond: the one waiting longest for a request (idle, or its head unfinished) closes, else 503.
  int64_t MaxConnections = 4096;
  int64_t MaxBodyBuffer = 256;  // megabytes of request bodies held at once; beyond: the slowest gives way, else 503
  int64_t HeadTimeout = 10;     // seconds for a request head, from its first byte (a new connection: from connect)
  int64_t IdleTimeout = 60;     // seconds a kept-alive connection waits for its next request
  int64_t BodyTimeout = 10;     // seconds a body may send nothing; beyond: 408
  int64_t MinBodyRate = 16;     // KiB/s a body averages at least once BodyTimeout has passed; below: 408
  int64_t MaxConnectionsPerAddress = 0;  // open connections of one client address; beyond: 503; 0: no cap
  int64_t MaxBodyElements = 100000;      // JSON values a request body may hold; beyond: 400, code 100020001
  int64_t MaxBodyDepth = 64;             // nesting of objects and arrays in a request body; beyond: the same
  int64_t GracePeriod = 10;              // seconds running requests get to finish on stop
  // Handler threads for blocking work: started, and the bound they grow to while all of them wait; 0: 64, 1024.
  int64_t Workers = 0;
  int64_t MaxWorkers = 0;
  static constexpr auto Fields() {
    return std::make_tuple(
        DMS_CONFIG_FIELD(HTTP, Host), DMS_CONFIG_FIELD(HTTP, Port), DMS_CONFIG_FIELD(HTTP, Timeout),
        DMS_CONFIG_FIELD(HTTP, CertFile), DMS_CONFIG_FIELD(HTTP, KeyFile), DMS_CONFIG_FIELD(HTTP, ShutdownTimeout),
        DMS_CONFIG_FIELD(HTTP, MaxContentLength), DMS_CONFIG_FIELD(HTTP, MaxLoggerLength),
        DMS_CONFIG_FIELD(HTTP, MaxConnections), DMS_CONFIG_FIELD(HTTP, MaxBodyBuffer),
        DMS_CONFIG_FIELD(HTTP, HeadTimeout), DMS_CONFIG_FIELD(HTTP, IdleTimeout), DMS_CONFIG_FIELD(HTTP, BodyTimeout),
        DMS_CONFIG_FIELD(HTTP, MinBodyRate), DMS_CONFIG_FIELD(HTTP, MaxConnectionsPerAddress),
        DMS_CONFIG_FIELD(HTTP, MaxBodyElements), DMS_CONFIG_FIELD(HTTP, MaxBodyDepth),
        DMS_CONFIG_FIELD(HTTP, GracePeriod), DMS_CONFIG_FIELD(HTTP, Workers), DMS_CONFIG_FIELD(HTTP, MaxWorkers));
  }
};

struct GRPC {
  std::string Host;
  int64_t Port = 0;
  int64_t Timeout = 0;  // seconds per unary call; 0: no deadline
  int64_t Limit = 0;    // megabytes per message; 0: 16
  // Threads for the unary calls and stream set-ups: started, and the bound they grow to; 0: 16, 1024.
  int64_t Workers = 0;
  int64_t MaxWorkers = 0;
  // Limits of the port against abuse; 0 or less takes the default.
  int64_t MaxConnections = 0;              // open connections; 0: what the descriptor limit leaves room for
  int64_t MaxConnectionsPerAddress = 256;  // open connections of one client address
  int64_t MaxStreams = 100;                // calls and streams at once on one connection
  int64_t MaxResetsPerSecond = 100;        // stream resets of one client address, beside a burst of 10 s worth
  int64_t MaxHeaderBytes = 65536;          // bytes of one header block
  int64_t MaxThreads = 64;                 // threads of the blocking built-in services (reflection, diagnostics)
  int64_t IoThreads = 0;                   // the port's relay threads; 0: min(cores, 4)
  int64_t PrefaceTimeout = 10;             // seconds a new connection has to begin HTTP/2
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(GRPC, Host), DMS_CONFIG_FIELD(GRPC, Port), DMS_CONFIG_FIELD(GRPC, Timeout),
                           DMS_CONFIG_FIELD(GRPC, Limit), DMS_CONFIG_FIELD(GRPC, Workers),
                           DMS_CONFIG_FIELD(GRPC, MaxWorkers), DMS_CONFIG_FIELD(GRPC, MaxConnections),
                           DMS_CONFIG_FIELD(GRPC, MaxConnectionsPerAddress), DMS_CONFIG_FIELD(GRPC, MaxStreams),
                           DMS_CONFIG_FIELD(GRPC, MaxResetsPerSecond), DMS_CONFIG_FIELD(GRPC, MaxHeaderBytes),
                           DMS_CONFIG_FIELD(GRPC, MaxThreads), DMS_CONFIG_FIELD(GRPC, IoThreads),
                           DMS_CONFIG_FIELD(GRPC, PrefaceTimeout));
  }
};

struct Server {
  std::map<std::string, std::string> Metadata;  // registered with the instance
  struct HTTP HTTP;
  struct GRPC GRPC;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Server, Metadata), DMS_CONFIG_FIELD(Server, HTTP),
                           DMS_CONFIG_FIELD(Server, GRPC));
  }
};

// An extra host under which the instance is registered as well.
struct Endpoint {
  std::string Host;
  std::map<std::string, std::string> Metadata;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Endpoint, Host), DMS_CONFIG_FIELD(Endpoint, Metadata));
  }
};

struct Root {
  std::string UserName;  // the user for which the token middlewares exchange tokens
  static constexpr auto Fields() { return std::make_tuple(DMS_CONFIG_FIELD(Root, UserName)); }
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(CORS, Enable), DMS_CONFIG_FIELD(CORS, AllowOrigins),
                           DMS_CONFIG_FIELD(CORS, AllowMethods), DMS_CONFIG_FIELD(CORS, AllowHeaders),
                           DMS_CONFIG_FIELD(CORS, AllowCredentials), DMS_CONFIG_FIELD(CORS, MaxAge));
  }
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(GZIP, Enable), DMS_CONFIG_FIELD(GZIP, ExcludedExtentions),
                           DMS_CONFIG_FIELD(GZIP, ExcludedPaths));
  }
};

struct Policy {  // never read
  bool Enable = false;
  bool Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Policy, Enable), DMS_CONFIG_FIELD(Policy, Debug),
                           DMS_CONFIG_FIELD(Policy, Model), DMS_CONFIG_FIELD(Policy, AutoLoad),
                           DMS_CONFIG_FIELD(Policy, AutoLoadInternal));
  }
};

struct RateLimiter {  // never read
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(RateLimiter, Enable), DMS_CONFIG_FIELD(RateLimiter, Count),
                           DMS_CONFIG_FIELD(RateLimiter, RedisDB));
  }
};

struct Flow {  // never read
  std::string Host;
  int64_t Port = 0;
  int64_t WriteTimeout = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Flow, Host), DMS_CONFIG_FIELD(Flow, Port),
                           DMS_CONFIG_FIELD(Flow, WriteTimeout));
  }
};

struct MinioConfig {  // never read
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  bool UseSSl = false;
  int64_t ExpireIn = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(MinioConfig, Endpoint), DMS_CONFIG_FIELD(MinioConfig, AccessKeyID),
                           DMS_CONFIG_FIELD(MinioConfig, SecretAccessKey), DMS_CONFIG_FIELD(MinioConfig, UseSSl),
                           DMS_CONFIG_FIELD(MinioConfig, ExpireIn));
  }
};

struct FileServer {  // never read
  std::string FileServerType;
  std::string FileServer;
  std::string MediaLibraryPath;
  std::string SystemDefaultMediaLibrary;
  std::string SystemDefaultMediaLibraryMod;
  std::string UserFilesPath;
  struct MinioConfig MinioConfig;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(FileServer, FileServerType), DMS_CONFIG_FIELD(FileServer, FileServer),
                           DMS_CONFIG_FIELD(FileServer, MediaLibraryPath),
                           DMS_CONFIG_FIELD(FileServer, SystemDefaultMediaLibrary),
                           DMS_CONFIG_FIELD(FileServer, SystemDefaultMediaLibraryMod),
                           DMS_CONFIG_FIELD(FileServer, UserFilesPath), DMS_CONFIG_FIELD(FileServer, MinioConfig));
  }
};

struct Influx {  // never read
  std::string Protocol;
  std::string Addr;
  std::string HttpAddr;
  std::string Username;
  std::string Password;  // secret
  bool Sharding = false;
  std::string CreateDatabaseSql;
  std::string RetentionPolicy;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Influx, Protocol), DMS_CONFIG_FIELD(Influx, Addr),
                           DMS_CONFIG_FIELD(Influx, HttpAddr), DMS_CONFIG_FIELD(Influx, Username),
                           DMS_CONFIG_FIELD(Influx, Password), DMS_CONFIG_FIELD(Influx, Sharding),
                           DMS_CONFIG_FIELD(Influx, CreateDatabaseSql), DMS_CONFIG_FIELD(Influx, RetentionPolicy));
  }
};

struct Influx2 {  // never read
  std::string Addr;
  std::string Token;  // secret
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;  // secret
  bool UseGZip = false;
  int64_t LogLevel = 0;
  int64_t MaxRetries = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  int64_t IdleConnTimeout = 0;
  int64_t DialTimeout = 0;
  int64_t TLSHandshakeTimeout = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Influx2, Addr), DMS_CONFIG_FIELD(Influx2, Token),
                           DMS_CONFIG_FIELD(Influx2, Org), DMS_CONFIG_FIELD(Influx2, Bucket),
                           DMS_CONFIG_FIELD(Influx2, Username), DMS_CONFIG_FIELD(Influx2, Password),
                           DMS_CONFIG_FIELD(Influx2, UseGZip), DMS_CONFIG_FIELD(Influx2, LogLevel),
                           DMS_CONFIG_FIELD(Influx2, MaxRetries), DMS_CONFIG_FIELD(Influx2, MaxIdleConns),
                           DMS_CONFIG_FIELD(Influx2, MaxIdleConnsPerHost), DMS_CONFIG_FIELD(Influx2, IdleConnTimeout),
                           DMS_CONFIG_FIELD(Influx2, DialTimeout), DMS_CONFIG_FIELD(Influx2, TLSHandshakeTimeout));
  }
};

struct TDengine {  // never read
  std::string DriverName;
  std::string Addr;
  int64_t WriteBatchSize = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(TDengine, DriverName), DMS_CONFIG_FIELD(TDengine, Addr),
                           DMS_CONFIG_FIELD(TDengine, WriteBatchSize));
  }
};

struct Cassandra {  // never read
  std::vector<std::string> Addrs;
  std::string Username;
  std::string Password;  // secret
  std::string Consistency;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Cassandra, Addrs), DMS_CONFIG_FIELD(Cassandra, Username),
                           DMS_CONFIG_FIELD(Cassandra, Password), DMS_CONFIG_FIELD(Cassandra, Consistency));
  }
};

struct TSDB {  // never read
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  int64_t MaxConn = 0;
  struct Influx Influx;
  struct Influx2 Influx2;
  struct TDengine TDengine;
  struct Cassandra Cassandra;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(TSDB, DBType), DMS_CONFIG_FIELD(TSDB, DBName),
                           DMS_CONFIG_FIELD(TSDB, Timeout), DMS_CONFIG_FIELD(TSDB, MaxConn),
                           DMS_CONFIG_FIELD(TSDB, Influx), DMS_CONFIG_FIELD(TSDB, Influx2),
                           DMS_CONFIG_FIELD(TSDB, TDengine), DMS_CONFIG_FIELD(TSDB, Cassandra));
  }
};

struct Pprof {
  bool Enable = false;
  std::string Prefix;
  std::string Host;
  int64_t Port = 0;
  static constexpr auto Fields() {
    return std::make_tuple(DMS_CONFIG_FIELD(Pprof, Enable), DMS_CONFIG_FIELD(Pprof, Prefix),
                           DMS_CONFIG_FIELD(Pprof, Host), DMS_CONFIG_FIELD(Pprof, Port));
  }
};

// The framework record: section `App` of the service's configuration.
struct Config {
  std::string Version;     // never read
  std::string ServerName;  // the name under which the instance registers
  std::string RunMode;     // "debug" (also when empty), "release" or "test"
  std::string EtcdConfig;  // the etcd key prefix of the second load
  std::string Platform;    // never read
  etcd::Config Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  struct Captcha Captcha;
  logger::Log Log;
  // Sections whose records belong to units built later; kept untyped until then.
  json::Value Orm;
  json::Value JWTAuth;
  redisdb::Redis Redis;
  struct Server Server;
  std::vector<Endpoint> Endpoints;
  std::string LocaleDir;
  struct Root Root;
  struct CORS CORS;
  struct GZIP GZIP;
  struct Policy Policy;
  struct RateLimiter RateLimiter;
  json::Value API;
  struct Flow Flow;
  struct FileServer FileServer;
  mq::Config MQ;
  struct TSDB TSDB;
  struct Pprof Pprof;

  static constexpr auto Fields() {
    return std::make_tuple(
        DMS_CONFIG_FIELD(Config, Version), DMS_CONFIG_FIELD(Config, ServerName), DMS_CONFIG_FIELD(Config, RunMode),
        DMS_CONFIG_FIELD(Config, EtcdConfig), DMS_CONFIG_FIELD(Config, Platform), DMS_CONFIG_FIELD(Config, Etcd),
        DMS_CONFIG_FIELD(Config, PrintConfig), DMS_CONFIG_FIELD(Config, Swagger), DMS_CONFIG_FIELD(Config, Captcha),
        DMS_CONFIG_FIELD(Config, Log), DMS_CONFIG_FIELD(Config, Orm), DMS_CONFIG_FIELD(Config, JWTAuth),
        DMS_CONFIG_FIELD(Config, Redis), DMS_CONFIG_FIELD(Config, Server), DMS_CONFIG_FIELD(Config, Endpoints),
        DMS_CONFIG_FIELD(Config, LocaleDir), DMS_CONFIG_FIELD(Config, Root), DMS_CONFIG_FIELD(Config, CORS),
        DMS_CONFIG_FIELD(Config, GZIP), DMS_CONFIG_FIELD(Config, Policy), DMS_CONFIG_FIELD(Config, RateLimiter),
        DMS_CONFIG_FIELD(Config, API), DMS_CONFIG_FIELD(Config, Flow), DMS_CONFIG_FIELD(Config, FileServer),
        DMS_CONFIG_FIELD(Config, MQ), DMS_CONFIG_FIELD(Config, TSDB), DMS_CONFIG_FIELD(Config, Pprof));
  }
};

#undef DMS_CONFIG_FIELD

namespace detail {
// "<what>, <cause's text>": the loader's error form.
Error Because(std::string_view what, const Error& cause);
}  // namespace detail

// The settings store and the two loads that fill it. Both loads merge into the store (keys compared without
// regard to case) and decode all of it into the record.
class Loader {
 public:
  // The first load: the file (or directory) at `path`, then the environment.
  template <json::Record T>
  Error ScanFile(const std::string& path, T& out) {
    if (Error e = mergeLocal(path, SettingShape<T>())) return e;
    if (Error e = Decode(store_, out)) return detail::Because("config local unmarshal err", e);
    return nullptr;
  }

  // The second load, when `etcd_cfg.Endpoints` is set: every key under `prefix`, then the file, then the
  // environment (one leading "_" dropped from names), merged over the first load.
  template <json::Record T>
  Error Scan(const Context& ctx, const std::string& path, const std::string& prefix, const etcd::Config& etcd_cfg,
             T& out) {
    if (etcd_cfg.Endpoints.empty()) return nullptr;
    if (Error e = mergeRemote(ctx, path, prefix, etcd_cfg, SettingShape<T>())) return e;
    if (Error e = Decode(store_, out)) return detail::Because("config unmarshal err", e);
    return nullptr;
  }

  const json::Value& Settings() const { return store_; }

 private:
  // `shape`: the keys that name a setting of the record (SettingShape).
  Error mergeLocal(const std::string& path, const json::Value& shape);
  Error mergeRemote(const Context& ctx, const std::string& path, const std::string& prefix,
                    const etcd::Config& etcd_cfg, const json::Value& shape);

  json::Value store_ = json::Value::object();
};

// The process-wide loader.
Loader& ProcessLoader();

template <json::Record T>
Error ScanFile(const std::string& path, T& out) {
  return ProcessLoader().ScanFile(path, out);
}

template <json::Record T>
Error Scan(const Context& ctx, const std::string& path, const std::string& prefix, const etcd::Config& etcd_cfg,
           T& out) {
  return ProcessLoader().Scan(ctx, path, prefix, etcd_cfg, out);
}

// The framework section of a service record: the record itself when it is a Config, else its member `App`.
template <class T>
const Config& AppOf(const T& out) {
  if constexpr (std::is_same_v<T, Config>) {
    return out;
  } else {
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(out.App)>, Config>, "the record needs an App section");
    return out.App;
  }
}

// Both loads, the second with the etcd prefix and settings that the first one found, then `finish` (defaults
// that depend on the loaded values). Uses `loader` when given, else the process-wide one.
template <json::Record T>
Error Load(const Context& ctx, const std::string& path, T& out,
           const std::type_identity_t<std::function<void(T&)>>& finish = nullptr, Loader* loader = nullptr) {
  Loader& l = loader != nullptr ? *loader : ProcessLoader();
  if (Error e = l.ScanFile(path, out)) return e;
  const std::string prefix = AppOf(out).EtcdConfig;
  const etcd::Config etcd_cfg = AppOf(out).Etcd;
  if (Error e = l.Scan(ctx, path, prefix, etcd_cfg, out)) return e;
  if (finish) finish(out);
  return nullptr;
}

}  // namespace dms::config

// The framework record's codec and settings decoder are compiled once, in codec.cpp.
DMS_JSON_EXTERN(dms::config::Config);
DMS_CONFIG_DECODE_EXTERN(dms::config::Config);
