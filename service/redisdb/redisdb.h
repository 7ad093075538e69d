// The Redis client of the host: one small interface over a single node or a cluster.
//
// Every operation takes the caller's context first; its deadline shortens the 10-second socket time-outs and its
// cancellation aborts the command in flight. A missing key or hash field is the no-value outcome ErrNil (compare
// with errors::Is), not a failure.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::redisdb {

// The `Redis` configuration section.
struct Redis {
  std::string Type;                // "cluster" in any case selects the cluster client
  std::vector<std::string> Addrs;  // host:port; the single-node client uses the first only
  std::string Password;            // a secret: never logged
  int64_t PoolSize = 0;            // connections per node; 0 takes the default

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Type", "Type", &Redis::Type), json::Field("Addrs", "Addrs", &Redis::Addrs),
                           json::Field("Password", "Password", &Redis::Password),
                           json::Field("PoolSize", "PoolSize", &Redis::PoolSize));
  }
};

// The no-value outcome: the key or field does not exist. Text "redis: nil".
extern const Error ErrNil;
// An operation on a closed client.
extern const Error ErrClosed;

// One command argument in its text form: text unchanged, integers in decimal, bytes as they are.
class Arg {
 public:
  Arg(std::string s) : s_(std::move(s)) {}  // NOLINT: arguments convert implicitly
  Arg(std::string_view s) : s_(s) {}        // NOLINT
  Arg(const char* s) : s_(s) {}             // NOLINT
  template <std::integral T>
  Arg(T v) : s_(std::is_same_v<T, bool> ? std::string(v ? "1" : "0") : std::to_string(v)) {}  // NOLINT
  template <std::floating_point T>
  Arg(T v) : s_(formatFloat(static_cast<double>(v))) {}  // NOLINT

  const std::string& str() const& { return s_; }
  std::string str() && { return std::move(s_); }

 private:
  static std::string formatFloat(double v);
  std::string s_;
};

// Field and value pairs for HSET/HMSET, either in turn or from one map.
class FieldValues {
 public:
  FieldValues() = default;
  FieldValues(std::initializer_list<std::pair<Arg, Arg>> pairs) {
    for (const auto& [f, v] : pairs) {
      flat_.push_back(f.str());
      flat_.push_back(v.str());
    }
  }
  template <class V>
  requires std::constructible_from<Arg, const V&> FieldValues(
      const std::map<std::string, V>& m) {  // NOLINT: callers pass one map
    for (const auto& [f, v] : m) {
      flat_.push_back(f);
      flat_.push_back(Arg(v).str());
    }
  }
  // Field, value, field, value ... An odd count reaches Redis, which refuses it.
  static FieldValues InTurn(std::vector<Arg> flat) {
    FieldValues out;
    for (auto& a : flat) out.flat_.push_back(std::move(a).str());
    return out;
  }
  const std::vector<std::string>& Flat() const { return flat_; }

 private:
  std::vector<std::string> flat_;
};

// A raw reply, as a pipeline's Do hands it back.
struct Reply {
  enum class Kind { kNil, kStatus, kError, kInteger, kString, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // status, error or bulk text
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return kind == Kind::kError; }
};

// The result of a queued command, filled when its pipeline runs.
template <class T>
using Pending = std::shared_ptr<const Result<T>>;

// Queues commands and sends them together. It belongs to the one task that fills and runs it, and must not outlive
// its client.
class Pipeliner {
 public:
  virtual ~Pipeliner() = default;

  Pending<int64_t> Del(const std::vector<std::string>& keys);
  Pending<int64_t> Exists(const std::vector<std::string>& keys);
  Pending<std::string> Get(const std::string& key);
  Pending<int64_t> HDel(const std::string& key, const std::vector<std::string>& fields);
  Pending<std::string> HGet(const std::string& key, const std::string& field);
  Pending<std::map<std::string, std::string>> HGetAll(const std::string& key);
  Pending<std::vector<std::optional<std::string>>> HMGet(const std::string& key,
                                                         const std::vector<std::string>& fields);
  Pending<bool> HMSet(const std::string& key, const FieldValues& values);
  Pending<int64_t> HSet(const std::string& key, const FieldValues& values);
  Pending<bool> HSetNX(const std::string& key, const std::string& field, const Arg& value);
  Pending<std::string> Set(const std::string& key, const Arg& value, std::chrono::milliseconds expiration);
  Pending<bool> SetNX(const std::string& key, const Arg& value, std::chrono::milliseconds expiration);
  // Any command; its first argument after the name is taken as the key that routes it on a cluster.
  Pending<Reply> Do(std::vector<std::string> args);

  size_t Len() const { return queued_.size(); }
  void Discard() { queued_.clear(); }
  // Sends every queued command and fills their results; the queue is empty afterwards. Returns the first failure
  // among the commands (the no-value outcome is not a failure).
  Error Exec(const Context& ctx);

  // One queued command: its arguments and where its reply goes.
  struct Queued {
    std::vector<std::string> args;
    std::function<void(Result<Reply>)> fill;
  };

 protected:
  // Runs the commands and calls every fill exactly once.
  virtual void run(const Context& ctx, std::vector<Queued>& cmds) = 0;

 private:
  template <class T>
  Pending<T> queue(std::vector<std::string> args, Result<T> (*decode)(Result<Reply>));
  std::vector<Queued> queued_;
};
using PipelinerPtr = std::unique_ptr<Pipeliner>;

// The Redis operations of the host. Safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;

  // Number of keys removed.
  virtual Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // Number of the keys that exist.
  virtual Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // Exists without holding the calling thread: `done` runs once with what Exists would answer, on the client's own
  // thread, the caller's or the one that ends the context (on a thread bound to an I/O loop, see LoopScope: on
  // that thread); it must be short. False when the client cannot (the
  // cluster client): then nothing runs and the caller uses Exists.
  [[nodiscard]] virtual bool ExistsAsync(const Context& ctx, const std::vector<std::string>& keys,
                                         std::function<void(Result<int64_t>)> done) {
    (void)ctx, (void)keys, (void)done;
    return false;
  }
  // The value, or ErrNil.
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  // Number of fields removed.
  virtual Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  // The field's value, or ErrNil when the key or the field is missing.
  virtual Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
  // Every field; empty when the key is missing.
  virtual Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) = 0;
  // One entry per field: its value or nothing.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) = 0;
  // True when Redis confirmed the write.
  virtual Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  // Number of fields newly created.
  virtual Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  // True when the field was set, false when it existed.
  virtual Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                              const Arg& value) = 0;
  virtual PipelinerPtr Pipeline() = 0;
  // The status text ("OK"). An expiration of 0 or less sets no time to live.
  virtual Result<std::string> Set(const Context& ctx, const std::string& key, const Arg& value,
                                  std::chrono::milliseconds expiration) = 0;
  // True when the key was set.
  virtual Result<bool> SetNX(const Context& ctx, const std::string& key, const Arg& value,
                             std::chrono::milliseconds expiration) = 0;
  // A pipeline whose commands run as one MULTI/EXEC transaction (on a cluster: keys of one slot).
  virtual PipelinerPtr TxPipeline() = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Builds the client from the settings and pings it; destroying the client closes its connections (also those of a
// failed ping, before the error is returned).
Result<std::unique_ptr<Client>> NewRedisDB(const Redis& cfg);

}  // namespace dms::redisdb
