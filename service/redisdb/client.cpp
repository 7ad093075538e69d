/*
 * Sends Redis commands to a single server or to the cluster node that serves their key, and
 * decodes the replies. The typed operations build a command and pass it through Process, which the
 * two clients implement differently; the pipelines instead receive the queued commands in run and
 * must give each one a result before it returns. In the cluster client a slot map picks the node,
 * MOVED replies correct it, and a stale mark makes a later lookup read the whole map again. mu_
 * guards the map, the pools and the loading flag, and is released while a map is being loaded.
 */
#include "service/redisdb/client.h"

#include <fmt/format.h>

#include <algorithm>

namespace dms::redisdb {

// ---- operations shared by both clients

Result<int64_t> BaseClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  // The cluster client overrides this and Exists, because their keys may lie in several slots
  // while one command can go to one node.
  return run(ctx, cmd::Del(keys));
}
Result<int64_t> BaseClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return run(ctx, cmd::Exists(keys));
}
// A missing key comes back as ErrNil, so callers can tell it from an empty string.
Result<std::string> BaseClient::Get(const Context& ctx, const std::string& key) { return run(ctx, cmd::Get(key)); }
Result<int64_t> BaseClient::HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  return run(ctx, cmd::HDel(key, fields));
}
Result<std::string> BaseClient::HGet(const Context& ctx, const std::string& key, const std::string& field) {
  return run(ctx, cmd::HGet(key, field));
}
Result<std::map<std::string, std::string>> BaseClient::HGetAll(const Context& ctx, const std::string& key) {
  // Redis answers a missing hash with an empty array, which decodes to an empty map and not to
  // ErrNil.
  return run(ctx, cmd::HGetAll(key));
}
Result<std::vector<std::optional<std::string>>> BaseClient::HMGet(const Context& ctx, const std::string& key,
                                                                  const std::vector<std::string>& fields) {
  // The result has one entry per requested field, in the same order, and a missing field is an
  // empty optional.
  return run(ctx, cmd::HMGet(key, fields));
}
Result<bool> BaseClient::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  return run(ctx, cmd::HMSet(key, values));
}
Result<int64_t> BaseClient::HSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  return run(ctx, cmd::HSet(key, values));
}
Result<bool> BaseClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                const Arg& value) {
  return run(ctx, cmd::HSetNX(key, field, value));
}
Result<std::string> BaseClient::Set(const Context& ctx, const std::string& key, const Arg& value,
                                    std::chrono::milliseconds expiration) {
  return run(ctx, cmd::Set(key, value, expiration));
}
Result<bool> BaseClient::SetNX(const Context& ctx, const std::string& key, const Arg& value,
                               std::chrono::milliseconds expiration) {
  return run(ctx, cmd::SetNX(key, value, expiration));
}

// The second word is taken as the key whatever the command is: {"GET", k} gives the slot of k,
// {"PING"} gives -1.
int CommandSlot(const std::vector<std::string>& args) { return args.size() > 1 ? KeySlot(args[1]) : -1; }

namespace {

// These live as long as the program because command lists hold pointers to argument vectors, not
// copies.
const std::vector<std::string> kMulti{"MULTI"};
const std::vector<std::string> kExec{"EXEC"};
const std::vector<std::string> kAsking{"ASKING"};

// Hands the replies of MULTI, the queued commands and EXEC to the commands.
void fillTx(std::vector<Pipeliner::Queued>& cmds, const std::vector<Reply>& r) {
  // The replies must be laid out as MULTI, n queued commands, EXEC. With two commands these are
  // r[0], r[1] and r[2], then r[3], so a leading ASKING reply has to be removed first.
  const size_t n = cmds.size();
  const Reply& multi = r[0];
  const Reply& exec = r[n + 1];
  for (size_t i = 0; i < n; ++i) {
    const Reply& queued = r[i + 1];
    if (multi.IsError()) {
      cmds[i].fill(errors::Plain(multi.str));
    } else if (exec.kind == Reply::Kind::kArray && exec.elements.size() == n) {
      // The order of the cases matters: once EXEC has delivered n results, each command takes its
      // own, even if that one is an error reply.
      cmds[i].fill(exec.elements[i]);
    } else if (exec.kind == Reply::Kind::kNil) {
      // EXEC answers nil when a watched key changed, and then none of the commands ran.
      cmds[i].fill(errors::Plain("redis: transaction failed"));
    } else if (queued.IsError()) {
      // When queueing refused some commands, those report their own error, and the rest fall
      // through to the error of EXEC below.
      cmds[i].fill(errors::Plain(queued.str));
    } else if (exec.IsError()) {
      cmds[i].fill(errors::Plain(exec.str));
    } else {
      cmds[i].fill(errors::Plain("redis: unexpected reply to EXEC"));
    }
  }
}

std::vector<const std::vector<std::string>*> txCommands(const std::vector<Pipeliner::Queued>& cmds, bool asking) {
  std::vector<const std::vector<std::string>*> out;
  // At most three extra entries: two commands with asking give ASKING, MULTI, the two commands and
  // EXEC, five in all.
  out.reserve(cmds.size() + 3);
  if (asking) out.push_back(&kAsking);
  out.push_back(&kMulti);
  // The list points into cmds, so cmds must stay unchanged until the exchange is over.
  for (const auto& q : cmds) out.push_back(&q.args);
  out.push_back(&kExec);
  return out;
}

void failAll(std::vector<Pipeliner::Queued>& cmds, const Error& err) {
  for (auto& q : cmds) q.fill(err);
}

// ---- single node

class SinglePipeline final : public Pipeliner {
 public:
  SinglePipeline(RedisClient* c, bool tx) : c_(c), tx_(tx) {}

 protected:
  void run(const Context& ctx, std::vector<Queued>& cmds) override {
    auto lease = c_->pool().Get(ctx);
    // Without a connection each queued command still gets a result, so no caller is left with the
    // "not executed" placeholder.
    if (!lease.ok()) return failAll(cmds, lease.err);
    if (tx_) {
      auto r = lease.value()->DoAll(ctx, txCommands(cmds, false));
      if (!r.ok()) return failAll(cmds, r.err);
      return fillTx(cmds, r.value());
    }
    std::vector<const std::vector<std::string>*> list;
    list.reserve(cmds.size());
    for (const auto& q : cmds) list.push_back(&q.args);
    auto r = lease.value()->DoAll(ctx, list);
    // DoAll returns one result for the whole batch, so a failed exchange fails every command in
    // it.
    if (!r.ok()) return failAll(cmds, r.err);
    // Replies come in the order sent, so reply i belongs to command i.
    for (size_t i = 0; i < cmds.size(); ++i) cmds[i].fill(std::move(r.value()[i]));
  }

 private:
  // Not owned: the client must outlive its pipelines.
  RedisClient* c_;
  bool tx_;
};

}  // namespace

// Both members need the address and the options, so neither argument is moved from.
RedisClient::RedisClient(std::string addr, Options opt) : pool_(addr, opt), loops_(addr, opt) {}

RedisClient::~RedisClient() = default;

bool RedisClient::ExistsAsync(const Context& ctx, const std::vector<std::string>& keys,
                              std::function<void(Result<int64_t>)> done) {
  // A thread bound to an I/O loop uses that loop's connection, and mux_ is not created for it.
  if (CurrentLoop() != nullptr) {
    auto c = cmd::Exists(keys);
    loops_.Do(ctx, c.args,
              [decode = c.decode, done = std::move(done)](Result<Reply> r) { done(decode(std::move(r))); });
    return true;
  }
  // Concurrent first callers block here until one of them has made the Mux, so all of them use the
  // same one.
  std::call_once(mux_once_, [this] { mux_ = std::make_unique<Mux>(pool_.Addr(), pool_.Opt()); });
  if (!mux_) {  // closed before its first use
    // The callback runs on the calling thread before this returns. True means that done was taken
    // over, not that the command succeeded.
    done(ErrClosed);
    return true;
  }
  auto c = cmd::Exists(keys);
  // The callback keeps its own copy of decode because c is gone by the time a late reply arrives.
  mux_->Do(ctx, c.args, [decode = c.decode, done = std::move(done)](Result<Reply> r) { done(decode(std::move(r))); });
  return true;
}

Result<Reply> RedisClient::Process(const Context& ctx, const std::vector<std::string>& args) {
  auto lease = pool_.Get(ctx);
  if (!lease.ok()) return lease.err;
  // An error reply is still a successful Result here; the decoders turn it into an Error. The
  // lease lasts until the return, so the connection is ours for the whole exchange.
  return lease.value()->Do(ctx, args);
}

PipelinerPtr RedisClient::Pipeline() { return std::make_unique<SinglePipeline>(this, false); }
PipelinerPtr RedisClient::TxPipeline() { return std::make_unique<SinglePipeline>(this, true); }

// Raw makes an error reply, such as a demand to authenticate, count as a failed ping.
Error RedisClient::Ping(const Context& ctx) { return cmd::Raw(Process(ctx, {"PING"})).err; }

Error RedisClient::Close() {
  // The pool's answer decides the outcome: if it reports an error, as on a second close, the other
  // connections are not touched again.
  Error err = pool_.Close();
  // Using up the flag also waits for a Mux that is just being made, so the read of mux_ on the
  // next line sees its final value.
  std::call_once(mux_once_, [] {});       // never used: none is made after this
  if (!err && mux_) (void)mux_->Close();  // the first close closes all; ErrClosed at most
  if (!err) loops_.Close();
  return err;
}

// ---- cluster

namespace {

// What a reply asks of the router.
enum class Redirect { kNone, kMoved, kAsk, kRetry };

// Sets slot and addr for MOVED and ASK, for example 3999 and the node's address from "MOVED 3999
// host:port". Any other error is kNone, meaning that it is an ordinary answer for the caller.
Redirect redirectOf(const Reply& r, const std::string& answered_by, int& slot, std::string& addr) {
  if (!r.IsError()) return Redirect::kNone;
  if (ParseRedirect(r.str, "MOVED", answered_by, slot, addr)) return Redirect::kMoved;
  if (ParseRedirect(r.str, "ASK", answered_by, slot, addr)) return Redirect::kAsk;
  // Both describe passing states, a slot in migration or a cluster without full service, so the
  // same command may succeed a little later.
  if (r.str.rfind("TRYAGAIN", 0) == 0 || r.str.rfind("CLUSTERDOWN", 0) == 0) return Redirect::kRetry;
  return Redirect::kNone;
}

// A short pause before a TRYAGAIN or CLUSTERDOWN is sent again, growing with the attempt.
void backoff(const Context& ctx, int attempt) { ctx.SleepFor(std::chrono::milliseconds(8 << attempt)); }

// Sends the queue in rounds: each round groups the pending commands by node, sends every group as
// one batch, and keeps for the next round those that were redirected or told to try again.
class ClusterPipeline final : public Pipeliner {
 public:
  explicit ClusterPipeline(RedisClusterClient* c) : c_(c) {}

 protected:
  void run(const Context& ctx, std::vector<Queued>& cmds) override {
    struct Item {
      size_t idx;
      std::string ask;  // the node an ASK sent it to
      Reply last;
    };
    std::vector<Item> pending;
    // idx ties an item to its place in cmds, since items move between groups and rounds while cmds
    // stays put.
    for (size_t i = 0; i < cmds.size(); ++i) pending.push_back({i, {}, {}});

    // Attempts 0 to 5 make six rounds at most: the first send and five repeats.
    for (int attempt = 0; attempt <= RedisClusterClient::kMaxRedirects && !pending.empty(); ++attempt) {
      // Group by node, keeping the queue order within each node.
      std::vector<std::pair<std::string, std::vector<Item>>> groups;
      for (auto& it : pending) {
        // A node named by ASK goes before the map, which still lists the slot's old owner.
        std::string addr = it.ask;
        if (addr.empty()) {
          auto n = c_->nodeFor(ctx, CommandSlot(cmds[it.idx].args));
          if (!n.ok()) {
            // A command that cannot be routed is answered now and leaves the rounds; the others go
            // on.
            cmds[it.idx].fill(n.err);
            continue;
          }
          addr = std::move(n.value());
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == addr; });
        if (g == groups.end()) g = groups.insert(groups.end(), {addr, {}});
        g->second.push_back(std::move(it));
      }
      std::vector<Item> again;
      bool retry_later = false;
      for (auto& [addr, items] : groups) {
        std::vector<const std::vector<std::string>*> list;
        std::vector<size_t> reply_of;  // reply index of each item
        for (const auto& it : items) {
          if (!it.ask.empty()) list.push_back(&kAsking);
          // ASKING has a reply of its own, so indexes shift. For A after an ASK, B plain and C
          // after an ASK, the list is ASKING A B ASKING C and reply_of is 1, 2, 4.
          reply_of.push_back(list.size());
          list.push_back(&cmds[it.idx].args);
        }
        auto pool = c_->pool(addr);
        Result<std::vector<Reply>> r = pool.ok() ? Result<std::vector<Reply>>() : Result<std::vector<Reply>>(pool.err);
        if (pool.ok()) {
          // The lease ends with this block, so the connection is given back before the replies are
          // handled.
          auto lease = pool.value()->Get(ctx);
          r = lease.ok() ? lease.value()->DoAll(ctx, list) : Result<std::vector<Reply>>(lease.err);
        }
        if (!r.ok()) {
          // The node may have left the cluster, so the map is marked for reloading. The commands
          // fail instead of being sent again, as the server may already have run them.
          c_->markStale();
          for (const auto& it : items) cmds[it.idx].fill(r.err);
          continue;
        }
        for (size_t k = 0; k < items.size(); ++k) {
          Item& it = items[k];
          Reply& rep = r.value()[reply_of[k]];
          int slot = -1;
          std::string to;
          switch (redirectOf(rep, addr, slot, to)) {
            case Redirect::kMoved:
              c_->moved(slot, to);
              // With ask empty, the next round routes by the map that moved has just corrected.
              it.ask.clear();
              it.last = std::move(rep);
              again.push_back(std::move(it));
              break;
            case Redirect::kAsk:
              // ASK concerns this command alone while the slot migrates, so the map is left as it
              // is.
              it.ask = to;
              it.last = std::move(rep);
              again.push_back(std::move(it));
              break;
            case Redirect::kRetry:
              retry_later = true;
              // ask is kept, so a command that was sent after an ASK goes back to the same node
              // with ASKING.
              it.last = std::move(rep);
              again.push_back(std::move(it));
              break;
            case Redirect::kNone:
              // Ordinary error replies end here too and are handed to the command as its answer.
              cmds[it.idx].fill(std::move(rep));
          }
        }
      }
      pending = std::move(again);
      // One pause serves the whole round, however many commands asked for it: 8 ms after attempt
      // 0, 16 after attempt 1, up to 256 after attempt 5.
      if (retry_later && !pending.empty()) backoff(ctx, attempt);
    }
    // Redirected too often: the last answer stands.
    for (auto& it : pending) cmds[it.idx].fill(std::move(it.last));
  }

 private:
  RedisClusterClient* c_;
};

// Runs the queue as one MULTI/EXEC on a single node. All keys must share a slot, and a redirect of
// any command sends the whole transaction again.
class ClusterTxPipeline final : public Pipeliner {
 public:
  explicit ClusterTxPipeline(RedisClusterClient* c) : c_(c) {}

 protected:
  void run(const Context& ctx, std::vector<Queued>& cmds) override {
    int slot = -1;
    for (const auto& q : cmds) {
      int s = CommandSlot(q.args);
      // Commands without a key fit any node and do not take part in the check. If none has a key,
      // slot stays -1 and the first known node is used.
      if (s < 0) continue;
      if (slot >= 0 && s != slot) {
        // Slots 5, 5 and 9 fail here before anything is sent, so no part of the transaction runs.
        return failAll(cmds, errors::Plain("CROSSSLOT Keys in request don't hash to the same slot"));
      }
      slot = s;
    }
    std::string ask;
    std::vector<Reply> last;
    for (int attempt = 0; attempt <= RedisClusterClient::kMaxRedirects; ++attempt) {
      std::string addr = ask;
      if (addr.empty()) {
        auto n = c_->nodeFor(ctx, slot);
        if (!n.ok()) return failAll(cmds, n.err);
        addr = std::move(n.value());
      }
      auto pool = c_->pool(addr);
      // pool fails only when the client is closed, which says nothing about the map, so it is not
      // marked stale.
      if (!pool.ok()) return failAll(cmds, pool.err);
      auto lease = pool.value()->Get(ctx);
      if (!lease.ok()) {
        c_->markStale();
        return failAll(cmds, lease.err);
      }
      bool asking = !ask.empty();
      auto r = lease.value()->DoAll(ctx, txCommands(cmds, asking));
      if (!r.ok()) {
        c_->markStale();
        return failAll(cmds, r.err);
      }
      // Without the ASKING reply, index 0 is MULTI again and command i is at i + 1, as the scan
      // below and fillTx expect.
      if (asking) r.value().erase(r.value().begin());
      // A command refused while queueing names where the slot lives now; the whole transaction goes there.
      Redirect what = Redirect::kNone;
      // Starts at 1 to skip MULTI and stops at the first redirect. Sending again does not run
      // commands twice, because Redis discards a transaction at EXEC when one of its commands was
      // refused while queueing.
      for (size_t i = 1; i <= cmds.size() && what == Redirect::kNone; ++i) {
        int s = -1;
        std::string to;
        what = redirectOf(r.value()[i], addr, s, to);
        if (what == Redirect::kMoved) {
          c_->moved(s, to);
          ask.clear();
        } else if (what == Redirect::kAsk) {
          ask = to;
        }
      }
      last = std::move(r.value());
      if (what == Redirect::kNone) break;
      if (what == Redirect::kRetry) backoff(ctx, attempt);
    }
    // last is filled by now: each pass of the loop either returns or stores a full set of replies.
    fillTx(cmds, last);
  }

 private:
  RedisClusterClient* c_;
};

}  // namespace

// No connection is made here; the first command that needs a route loads the map.
RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, Options opt)
    : seeds_(std::move(seeds)), opt_(std::move(opt)) {}

Result<Pool*> RedisClusterClient::pool(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  // Tested under the lock that Close holds, so no pool can be added after Close has gone through
  // them.
  if (closed_) return ErrClosed;
  auto& p = pools_[addr];
  if (!p) p = std::make_unique<Pool>(addr, opt_);
  // The pointer stays good for the life of the client, because pools are not removed from the map,
  // even on Close.
  return p.get();
}

std::shared_ptr<const SlotMap> RedisClusterClient::Slots() const {
  std::lock_guard<std::mutex> g(mu_);
  // The caller shares ownership of an immutable map, so it can go on reading it after another
  // thread has put a new one in place.
  return slots_;
}

void RedisClusterClient::SetSlots(std::shared_ptr<const SlotMap> m) {
  std::lock_guard<std::mutex> g(mu_);
  slots_ = std::move(m);
}

void RedisClusterClient::moved(int slot, const std::string& addr) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only this slot changes, in a new map. Without a map yet, one that knows just this slot is
    // started, and the stale mark below gets the rest loaded.
    slots_ = slots_ ? slots_->With(slot, addr) : SlotMap().With(slot, addr);
  }
  stale_ = true;
}

Error RedisClusterClient::reload(const Context& ctx) {
  std::vector<std::string> candidates;
  // Nodes of the current map are tried first, then the seeds not among them, so a client whose
  // known nodes are all gone can still find the cluster.
  if (auto m = Slots()) candidates = m->nodes;
  for (const auto& s : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
  }
  Error last = errors::Plain("redis: cluster has no addresses");
  for (const auto& addr : candidates) {
    auto p = pool(addr);
    // A closed client fails for every candidate, so there is no point in trying the next.
    if (!p.ok()) return p.err;
    auto lease = p.value()->Get(ctx);
    if (!lease.ok()) {
      last = lease.err;
      // Once the context has ended, the remaining nodes would fail as well.
      if (ctx.Done()) break;
      continue;
    }
    auto r = lease.value()->Do(ctx, std::vector<std::string>{"CLUSTER", "SLOTS"});
    if (!r.ok()) {
      last = r.err;
      if (ctx.Done()) break;
      continue;
    }
    auto m = ParseClusterSlots(r.value(), addr);
    if (!m.ok()) {
      last = m.err;
      continue;
    }
    SetSlots(std::move(m.value()));
    // Cleared after the new map is in place; after a failed load the mark stays and a later
    // command tries again.
    stale_ = false;
    return nullptr;
  }
  return last;
}

Error RedisClusterClient::ReloadSlots(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits for a running load and then still does its own, so the caller gets a map read after this
  // call was made.
  if (!ctx.Wait(lock, loaded_, [this] { return !loading_; })) return errors::Plain(std::string(ctx.ErrText()));
  return latchedReload(lock, ctx);
}

Error RedisClusterClient::latchedReload(std::unique_lock<std::mutex>& lock, const Context& ctx) {
  loading_ = true;
  // reload takes mu_ itself through pool, Slots and SetSlots, so holding it here would deadlock.
  lock.unlock();
  Error err = reload(ctx);
  lock.lock();
  loading_ = false;
  // Wakes the waiters after a failure too; each then looks at slots_ and may start a load of its
  // own.
  loaded_.notify_all();
  return err;
}

Result<std::string> RedisClusterClient::nodeFor(const Context& ctx, int slot) {
  std::shared_ptr<const SlotMap> m;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    m = slots_;
    bool load = false;
    if (!m) {
      // Nothing to route by: wait for a running load, or load.
      if (!ctx.Wait(lock, loaded_, [this] { return !loading_; })) return errors::Plain(std::string(ctx.ErrText()));
      // The load waited for may have brought a map; if it failed, this caller loads in its turn.
      m = slots_;
      load = !m;
    } else if (stale_ && !loading_) {
      load = true;  // others go on with the current map meanwhile
    }
    if (load) {
      Error err = latchedReload(lock, ctx);
      m = slots_;
      // A failed reload matters only when there is no map at all. Otherwise the old one is used,
      // and redirects correct it.
      if (!m) return err;
    }
  }
  if (slot < 0) return m->nodes.front();
  const std::string& addr = m->NodeOf(slot);
  // This is an Error and not a reply, so the callers pass it on without the pause and repeat that
  // a server's CLUSTERDOWN gets.
  if (addr.empty()) return errors::Plain(fmt::format("CLUSTERDOWN Hash slot {} not served", slot));
  return addr;
}

// Routes, sends and follows redirects until a reply is final, at most six sends. Transport
// failures return at once, since the command may already have run.
Result<Reply> RedisClusterClient::Process(const Context& ctx, const std::vector<std::string>& args) {
  const int slot = CommandSlot(args);
  std::string ask;
  Reply last;
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    std::string addr = ask;
    if (addr.empty()) {
      auto n = nodeFor(ctx, slot);
      if (!n.ok()) return n.err;
      addr = std::move(n.value());
    }
    auto p = pool(addr);
    if (!p.ok()) return p.err;
    auto lease = p.value()->Get(ctx);
    if (!lease.ok()) {
      markStale();
      return lease.err;
    }
    Result<Reply> r;
    if (ask.empty()) {
      r = lease.value()->Do(ctx, args);
    } else {
      auto both = lease.value()->DoAll(ctx, {&kAsking, &args});
      // Reply 0 belongs to ASKING, reply 1 to the command.
      r = both.ok() ? Result<Reply>(std::move(both.value()[1])) : Result<Reply>(both.err);
    }
    if (!r.ok()) {
      markStale();
      return r.err;
    }
    int s = -1;
    std::string to;
    switch (redirectOf(r.value(), addr, s, to)) {
      case Redirect::kNone:
        return r;
      case Redirect::kMoved:
        moved(s, to);
        ask.clear();
        break;
      case Redirect::kAsk:
        ask = to;
        break;
      case Redirect::kRetry:
        // Unlike in the pipelines, the ASK target is dropped here, so the next attempt is routed
        // by the map.
        ask.clear();
        backoff(ctx, attempt);
        break;
    }
    last = std::move(r.value());
  }
  // Still redirected after the last attempt: the redirect itself is returned as a reply, and
  // decoding makes it an error.
  return last;
}

Result<int64_t> RedisClusterClient::countPerSlot(const Context& ctx, const char* name,
                                                 const std::vector<std::string>& keys) {
  std::vector<std::pair<int, std::vector<std::string>>> groups;
  for (const auto& k : keys) {
    int s = KeySlot(k);
    // Groups keep the order in which slots first appear. If a and c share a slot, DEL a b c
    // becomes DEL a c and DEL b, and counts of 2 and 1 add up to 3.
    auto g = std::find_if(groups.begin(), groups.end(), [s](const auto& p) { return p.first == s; });
    if (g == groups.end()) g = groups.insert(groups.end(), {s, {name}});
    g->second.push_back(k);
  }
  if (groups.empty()) return cmd::ToInt(Process(ctx, {name}));  // Redis's own arity error
  int64_t total = 0;
  for (const auto& [slot, args] : groups) {
    auto r = cmd::ToInt(Process(ctx, args));
    // Groups run one after another, so keys deleted by earlier ones stay deleted although the
    // caller sees just the error.
    if (!r.ok()) return r.err;
    total += r.value();
  }
  return total;
}

Result<int64_t> RedisClusterClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return countPerSlot(ctx, "DEL", keys);
}

Result<int64_t> RedisClusterClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return countPerSlot(ctx, "EXISTS", keys);
}

PipelinerPtr RedisClusterClient::Pipeline() { return std::make_unique<ClusterPipeline>(this); }
PipelinerPtr RedisClusterClient::TxPipeline() { return std::make_unique<ClusterTxPipeline>(this); }

Error RedisClusterClient::Ping(const Context& ctx) {
  // Slot -1 takes the first node of the map, loading the map if there is none.
  auto n = nodeFor(ctx, -1);
  if (!n.ok()) return n.err;
  auto p = pool(n.value());
  if (!p.ok()) return p.err;
  auto lease = p.value()->Get(ctx);
  if (!lease.ok()) return lease.err;
  return cmd::Raw(lease.value()->Do(ctx, std::vector<std::string>{"PING"})).err;
}

Error RedisClusterClient::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return ErrClosed;
  // Set before the pools are closed; from here on pool and nodeFor answer ErrClosed.
  closed_ = true;
  loaded_.notify_all();
  // The pools stay until the client goes: leases in flight still give their connections back to them.
  for (auto& [addr, p] : pools_) (void)p->Close();  // ErrClosed at most: no one else closes them
  return nullptr;
}

}  // namespace dms::redisdb
