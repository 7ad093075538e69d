// The etcd v3 client: key-value reads and writes, leases with a long-lived keep-alive, prefix watches and
// username/password authentication. One client is shared by the configuration loader, the registration and the
// discovery of the platform's services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::etcd {

// The `Etcd` configuration section.
struct Config {
  std::vector<std::string> Endpoints;  // host:port (an "http://" scheme is accepted and dropped)
  int64_t DialTimeout = 0;             // seconds to wait for the connection; 0 waits without limit
  std::string Username;                // authenticate when set
  std::string Password;                // secret: never logged, never part of an error text

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Endpoints", "Endpoints", &Config::Endpoints),
                           json::Field("DialTimeout", "DialTimeout", &Config::DialTimeout),
                           json::Field("Username", "Username", &Config::Username),
                           json::Field("Password", "Password", &Config::Password));
  }
};

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

struct GetResponse {
  std::vector<KeyValue> Kvs;  // in key order
  int64_t Revision = 0;       // the store revision the read saw; watch from Revision + 1 to miss nothing
};

struct LeaseGrant {
  int64_t ID = 0;
  int64_t TTL = 0;  // seconds, as granted
};

enum class EventType { kPut, kDelete };

struct WatchEvent {
  EventType Type = EventType::kPut;
  KeyValue Kv;  // for a delete only Key and ModRevision are set
};

struct WatchOptions {
  bool Prefix = true;         // watch every key that begins with the key, else the key alone
  int64_t StartRevision = 0;  // 0: from now on
};

// Events of one watch response in revision order, or the difference found after a compaction in key order. Runs
// on the client's callback threads, one call at a time: keep it short.
using WatchCallback = std::function<void(const std::vector<WatchEvent>&)>;
// Called once when a started stream ends: a null error when its context ended it, else why it was lost. A watch
// ends only with its context (null) or the client's close ("etcd client closed").
using EndCallback = std::function<void(Error)>;

// The range end that selects every key beginning with `prefix` ("\0" for an empty prefix: all keys).
std::string PrefixEnd(std::string_view prefix);

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<GetResponse> Get(const Context& ctx, std::string_view key) = 0;
  virtual Result<GetResponse> GetPrefix(const Context& ctx, std::string_view prefix) = 0;
  // Writes key=value, attached to `lease` when it is not 0. Returns the new store revision.
  virtual Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value, int64_t lease = 0) = 0;
  // Return the number of keys deleted.
  virtual Result<int64_t> Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<int64_t> DeletePrefix(const Context& ctx, std::string_view prefix) = 0;

  virtual Result<LeaseGrant> Grant(const Context& ctx, int64_t ttl_seconds) = 0;
  virtual Error Revoke(const Context& ctx, int64_t lease) = 0;
  // Keeps `lease` alive on one stream, renewing every TTL/3, until `ctx` ends. Returns once the first renewal
  // was answered (an error, and no callback, when that fails or the lease does not exist); afterwards `on_end`
  // reports the end: a null error when `ctx` ended, else the loss (stream broken, lease expired or revoked).
  virtual Error KeepAlive(const Context& ctx, int64_t lease, EndCallback on_end) = 0;
  // Watches `key` (a prefix by default) until `ctx` ends. Reads the watched keys as they were just before
  // StartRevision (now, when 0) and returns once the server has created the watch, so every later change is
  // reported; on failure returns the error and calls nothing. A stream lost afterwards is resumed with back-off
  // from the first revision not yet reported; when that revision has been compacted, the keys are read again and
  // the difference is reported (puts of keys new or changed since, deletes of keys gone) before watching on. A
  // server found on another history (behind the revisions reported, as after a start on a new data directory)
  // is read again too: every key it holds is reported as a put, every other known key as deleted, and the watch
  // goes on from that read.
  virtual Error Watch(const Context& ctx, std::string_view key, WatchOptions opts, WatchCallback on_events,
                      EndCallback on_end) = 0;

  // Ends every stream (their `on_end` gets "etcd client closed") and returns once every stream object is gone;
  // later calls fail. Not to be called from a stream's callback, nor is the last reference to be dropped there.
  virtual Error Close() = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// Connects to `cfg.Endpoints` and waits until the connection is up: at most DialTimeout seconds when it is above
// 0, and never past `ctx`. Authenticates when Username is set. Fails with "etcdclient: no available endpoints"
// when there are no endpoints. Destroying the client closes it.
Result<std::unique_ptr<Client>> New(const Context& ctx, const Config& cfg);

}  // namespace dms::etcd
