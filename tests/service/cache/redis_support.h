// Test helpers around the real Redis on loopback: a client to it, and a client that records every command it
// passes on (or fails them all, as a stopped server would).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "service/redisdb/redisdb.h"
#include "tests/support/servers.h"

namespace dms::testing {

// The loopback test server; null (and the test ends) when it is not there.
inline redisdb::ClientPtr ConnectRedis() {
  std::string addr = EnvOrEmpty("DMS_TEST_REDIS");
  // An unset variable and a failed connection both end in null, so the caller needs a single check
  // before it uses the client.
  if (addr.empty()) return nullptr;
  redisdb::Redis cfg;
  cfg.Addrs = {addr};
  auto cli = redisdb::NewRedisDB(cfg);
  if (cli.err) return nullptr;
  return std::move(cli.value());
}

// A project id of its own for each test, so tests share no cache entry or hash.
inline std::string FreshProject(const std::string& prefix) {
  // The counter is shared by all prefixes in the process, and the process id keeps parallel runs
  // apart: the first two calls might give rt-4242-0 and fc-4242-1.
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1));
}

// Each forwarding method first passes its line to note, which records it and decides whether the
// command may go on. Tests compare these lines literally, so their wording and order are part of
// the contract.
class Journal final : public redisdb::Client {
 public:
  // The next client is referenced and not owned; it has to outlive the journal.
  explicit Journal(redisdb::Client& next) : next_(next) {}

  std::vector<std::string> Commands() const {
    // The list is copied under the lock, so the caller can inspect it while other threads go on
    // adding commands.
    std::lock_guard<std::mutex> g(mu_);
    return cmds_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    cmds_.clear();
  }
  // Every later command fails without reaching Redis.
  void Stop() { stopped_ = true; }

  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override {
    // An Error converts to true when it holds a failure, so the command is forwarded when note
    // returns null.
    if (Error e = note("DEL")) return e;
    return next_.Del(ctx, keys);
  }
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    if (Error e = note("EXISTS")) return e;
    return next_.Exists(ctx, keys);
  }
  Result<std::string> Get(const Context& ctx, const std::string& key) override {
    if (Error e = note("GET")) return e;
    return next_.Get(ctx, key);
  }
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override {
    if (Error e = note("HDEL " + key)) return e;
    return next_.HDel(ctx, key, fields);
  }
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override {
    // Key and field are part of the line, so a test can tell which entry was looked up. Several
    // other commands record their bare name.
    if (Error e = note("HGET " + key + " " + field)) return e;
    return next_.HGet(ctx, key, field);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override {
    if (Error e = note("HGETALL")) return e;
    return next_.HGetAll(ctx, key);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields) override {
    if (Error e = note("HMGET")) return e;
    return next_.HMGet(ctx, key, fields);
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const redisdb::FieldValues& values) override {
    std::string line = "HMSET " + key;
    // Flat yields the fields and values in turn, so writing field 12 with the value {} gives the
    // line "HMSET rt-4242-0:t1 12 {}".
    for (const auto& v : values.Flat()) line += " " + v;
    if (Error e = note(line)) return e;
    return next_.HMSet(ctx, key, values);
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const redisdb::FieldValues& values) override {
    if (Error e = note("HSET")) return e;
    return next_.HSet(ctx, key, values);
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const redisdb::Arg& value) override {
    if (Error e = note("HSETNX")) return e;
    return next_.HSetNX(ctx, key, field, value);
  }
  // The pipeline belongs to the next client: what is queued in it is not listed, and Stop does not
  // hold it back.
  redisdb::PipelinerPtr Pipeline() override { return next_.Pipeline(); }
  Result<std::string> Set(const Context& ctx, const std::string& key, const redisdb::Arg& value,
                          std::chrono::milliseconds expiration) override {
    if (Error e = note("SET")) return e;
    return next_.Set(ctx, key, value, expiration);
  }
  Result<bool> SetNX(const Context& ctx, const std::string& key, const redisdb::Arg& value,
                     std::chrono::milliseconds expiration) override {
    if (Error e = note("SETNX")) return e;
    return next_.SetNX(ctx, key, value, expiration);
  }
  redisdb::PipelinerPtr TxPipeline() override { return next_.TxPipeline(); }

 private:
  Error note(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    // The line is recorded before the stop is looked at, so the journal also shows the commands
    // that were refused.
    cmds_.push_back(std::move(line));
    // The text has the form of a refused connection, so the caches meet the kind of error that an
    // absent server causes.
    if (stopped_) return errors::Plain("dial tcp 127.0.0.1:1: connect: connection refused");
    return nullptr;
  }

  // Used without the lock: mu_ protects the list of lines and is released before a command is
  // forwarded.
  redisdb::Client& next_;
  mutable std::mutex mu_;
  std::vector<std::string> cmds_;  // guarded by mu_
  std::atomic<bool> stopped_{false};
};

}  // namespace dms::testing
