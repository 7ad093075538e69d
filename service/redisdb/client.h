// The single-node and cluster implementations of Client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/redisdb/commands.h"
#include "service/redisdb/loop.h"
#include "service/redisdb/mux.h"
#include "service/redisdb/pool.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/slots.h"

namespace dms::redisdb {

// The operations on top of one primitive: send one command where it belongs and return its reply.
class BaseClient : public Client {
 public:
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override;
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields) override;
  Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field, const Arg& value) override;
  Result<std::string> Set(const Context& ctx, const std::string& key, const Arg& value,
                          std::chrono::milliseconds expiration) override;
  Result<bool> SetNX(const Context& ctx, const std::string& key, const Arg& value,
                     std::chrono::milliseconds expiration) override;

  // Sends one command (its key is args[1] when there is one). Error replies come back as replies.
  virtual Result<Reply> Process(const Context& ctx, const std::vector<std::string>& args) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  // Closes every connection; later operations fail with ErrClosed. A second close fails with ErrClosed.
  virtual Error Close() = 0;

 protected:
  template <class T>
  Result<T> run(const Context& ctx, cmd::Command<T> c) {
    return c.decode(Process(ctx, c.args));
  }
};

class RedisClient final : public BaseClient {
 public:
  RedisClient(std::string addr, Options opt);
  ~RedisClient() override;

  // Pipelined with other callers': on the calling thread's own connection when it is bound to an I/O loop (see
  // LoopScope), else on one connection with a thread of its own (see Mux).
  bool ExistsAsync(const Context& ctx, const std::vector<std::string>& keys,
                   std::function<void(Result<int64_t>)> done) override;
  Result<Reply> Process(const Context& ctx, const std::vector<std::string>& args) override;
  PipelinerPtr Pipeline() override;
  PipelinerPtr TxPipeline() override;
  Error Ping(const Context& ctx) override;
  Error Close() override;

  Pool& pool() { return pool_; }

 private:
  Pool pool_;
  LoopConns loops_;
  std::once_flag mux_once_;
  std::unique_ptr<Mux> mux_;  // made on first use: most clients never need its thread
};

class RedisClusterClient final : public BaseClient {
 public:
  RedisClusterClient(std::vector<std::string> seeds, Options opt);

  // Keys of several slots are sent one command per slot and the counts added up.
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;

  Result<Reply> Process(const Context& ctx, const std::vector<std::string>& args) override;
  PipelinerPtr Pipeline() override;
  PipelinerPtr TxPipeline() override;
  // Loads the slot map and pings one master.
  Error Ping(const Context& ctx) override;
  Error Close() override;

  // Reads the slot map from the first node that answers CLUSTER SLOTS.
  Error ReloadSlots(const Context& ctx);
  Error reload(const Context& ctx);
  // The current map (null before the first load).
  std::shared_ptr<const SlotMap> Slots() const;
  // Replaces the map; a map that does not match the cluster is repaired by the redirects.
  void SetSlots(std::shared_ptr<const SlotMap> m);

  // How often a command is sent again after MOVED, ASK or TRYAGAIN.
  static constexpr int kMaxRedirects = 5;

  // Routing, shared with the pipelines.
  Result<Pool*> pool(const std::string& addr);
  // The node serving a slot (any node for slot -1); loads the map when there is none or it is stale.
  Result<std::string> nodeFor(const Context& ctx, int slot);
  // A MOVED answer: the slot moves in the map at once, and the whole map is read again before the next command.
  void moved(int slot, const std::string& addr);
  void markStale() { stale_ = true; }

 private:
  Result<int64_t> countPerSlot(const Context& ctx, const char* name, const std::vector<std::string>& keys);
  // One load at a time: with `lock` held and no load running, marks one running, loads without the lock, then wakes
  // those waiting for it. `lock` is held again on return.
  Error latchedReload(std::unique_lock<std::mutex>& lock, const Context& ctx);

  const std::vector<std::string> seeds_;
  const Options opt_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Pool>> pools_;  // guarded by mu_
  std::shared_ptr<const SlotMap> slots_;                // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  bool loading_ = false;                                // one map reload at a time; guarded by mu_
  std::condition_variable loaded_;
  std::atomic<bool> stale_{false};
};

// The slot of a command: its key's, or -1 for a command without key.
int CommandSlot(const std::vector<std::string>& args);

}  // namespace dms::redisdb
