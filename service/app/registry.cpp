/*
 * Announces service instances in etcd and keeps them announced. Registrar turns one main instance
 * into several and passes each to EtcdRegistry, which writes the key under a fresh lease and
 * starts a keep-alive. When a keep-alive reports an error, its callback only marks the entry lost
 * and wakes the repair thread, which writes the same key again under a new lease. The mutexes
 * guard the entry map, the flags and the list of extras; no etcd call is made while one is held,
 * so state is copied out first.
 */
#include "service/app/registry.h"

#include <uuid/uuid.h>

#include <boost/url/parse.hpp>
#include <random>

#include "service/json/json.h"
#include "service/logger/logger.h"

namespace dms::app {

namespace {

struct InstanceRecord {
  std::string ID;
  std::string Name;
  std::string Version;
  std::optional<std::map<std::string, std::string>> Metadata;
  std::vector<std::string> Endpoints;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("ID", "id", &InstanceRecord::ID),
                           json::Field("Name", "name", &InstanceRecord::Name),
                           json::Field("Version", "version", &InstanceRecord::Version),
                           json::Field("Metadata", "metadata", &InstanceRecord::Metadata),
                           json::Field("Endpoints", "endpoints", &InstanceRecord::Endpoints));
  }
};

// A colon in the host means an IPv6 literal, which needs brackets before a port can follow: "a::b"
// becomes "[a::b]", while "node2" stays as it is.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::string InstanceKey(const ServiceInstance& in) { return "/microservices/" + in.Name + "/" + in.ID; }

std::string InstanceValue(const ServiceInstance& in) {
  InstanceRecord r{in.ID, in.Name, in.Version, std::nullopt, in.Endpoints};
  if (!in.Metadata.empty()) r.Metadata = in.Metadata;
  auto s = json::Marshal(r);
  return s.value();  // texts, a map of texts and a list of texts always encode
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text and the terminating NUL.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

std::string NewTimeUUID() {
  uuid_t u;
  uuid_generate_time(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

// Key and value are kept as written, so that a repair can put the same text again without the
// ServiceInstance. The map and a running repair share ownership.
struct EtcdRegistry::Entry {
  std::string key;
  std::string value;
  Context ctx;  // ends when the entry is deregistered or the registry closes
  CancelFunc cancel;
  int64_t lease = 0;  // guarded by the registry's mu_
  bool lost = false;  // guarded by the registry's mu_
};

EtcdRegistry::EtcdRegistry(etcd::Client& client, Options opts) : client_(&client), opts_(opts) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  // Started last, when the mutex, the condition variable and the map that the loop uses already
  // exist.
  repairer_ = exec::Thread(exec::kRegistryThread, [this] { repairLoop(); });
}

EtcdRegistry::~EtcdRegistry() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex and before the cancel: the repair loop cannot miss it between its check
    // and its wait, and keep-alive errors caused by the closing are ignored.
    closed_ = true;
  }
  cancel_();
  cv_.notify_all();
  repairer_.Join();
}

// The lease comes first because the key is attached to it in the write. If the write fails, the
// granted lease is left to lapse by its TTL.
Result<int64_t> EtcdRegistry::put(const Context& ctx, const std::string& key, const std::string& value) {
  auto grant = client_->Grant(ctx, opts_.ttl_seconds);
  if (grant.err) return grant.err;
  auto put = client_->Put(ctx, key, value, grant.value().ID);
  if (put.err) return put.err;
  return grant.value().ID;
}

Error EtcdRegistry::keepAlive(const std::shared_ptr<Entry>& e, int64_t lease) {
  // A weak reference, so that the callback does not keep an entry alive once it has left the map.
  std::weak_ptr<Entry> weak = e;
  return client_->KeepAlive(e->ctx, lease, [this, weak](Error err) {
    if (!err) return;  // deregistered or closing
    auto e = weak.lock();
    if (!e) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      // An error that arrives after the entry was cancelled is no loss and must not start a
      // repair.
      if (closed_ || e->ctx.Done()) return;
      e->lost = true;
    }
    cv_.notify_all();
  });
}

Error EtcdRegistry::Register(const Context& ctx, const ServiceInstance& in) {
  const std::string key = InstanceKey(in);
  const std::string value = InstanceValue(in);
  auto lease = put(ctx, key, value);
  if (lease.err) return lease.err;
  // Derived from the registry's context, not from the caller's `ctx`: that one may carry a timeout
  // for this call, and the keep-alive has to outlast it.
  auto [ectx, cancel] = Context::WithCancel(ctx_);
  auto e = std::make_shared<Entry>(Entry{key, value, ectx, cancel, lease.value(), false});
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return errors::New("registry closed");
    // Registering the same key again replaces the entry; cancelling the old one ends its
    // keep-alive and any repair of it.
    if (auto old = entries_.find(key); old != entries_.end()) old->second->cancel();
    entries_[key] = e;
  }
  if (Error err = keepAlive(e, lease.value())) {
    // The key is written; the repair task takes over.
    logger::Warnf("etcd keep-alive of %s not started: %s", key, err.Text());
    {
      std::lock_guard<std::mutex> l(mu_);
      e->lost = true;
    }
    cv_.notify_all();
  }
  return nullptr;
}

Error EtcdRegistry::Deregister(const Context& ctx, const ServiceInstance& in) {
  const std::string key = InstanceKey(in);
  std::shared_ptr<Entry> e;
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      e = it->second;
      lease = e->lease;
      // Once out of the map, the entry is no longer picked up by the repair loop. Without an entry
      // `lease` stays 0, so only the key is deleted.
      entries_.erase(it);
    }
  }
  // Stop the keep-alive first, so that the revoke below is not taken for a lost lease.
  if (e) e->cancel();
  auto del = client_->Delete(ctx, key);
  Error err = del.err;
  if (lease != 0) {
    // A lease the server no longer has (revoked, expired, or replaced by a repair racing this stop) is gone
    // already, which is all deregistration wants.
    Error rev = client_->Revoke(ctx, lease);
    // The missing lease is recognised by its message text. A failed delete takes precedence over a
    // failed revoke.
    if (rev && !err && rev.Text().find("requested lease not found") == std::string::npos) err = rev;
  }
  return err;
}

// An entry is cancelled only when it leaves the map or after `closed_` is set. Keep it so:
// `repair` returns at once for a cancelled entry with `lost` still set, and this loop would spin
// on it.
void EtcdRegistry::repairLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] {
      if (closed_) return true;
      for (const auto& [k, e] : entries_) {
        if (e->lost) return true;
      }
      return false;
    });
    if (closed_) return;
    // The copied pointers keep the entries valid while the mutex is released, even if Deregister
    // erases them meanwhile.
    std::vector<std::shared_ptr<Entry>> lost;
    for (const auto& [k, e] : entries_) {
      if (e->lost) lost.push_back(e);
    }
    l.unlock();
    for (const auto& e : lost) repair(e);
    l.lock();
  }
}

void EtcdRegistry::repair(const std::shared_ptr<Entry>& e) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t old_lease;
  {
    std::lock_guard<std::mutex> l(mu_);
    old_lease = e->lease;
  }
  logger::Warnf("etcd registration of %s lost, registering again", e->key);
  for (int64_t attempt = 0; attempt < opts_.max_retry; ++attempt) {
    if (e->ctx.Done()) return;
    auto [actx, cancel] = Context::WithTimeout(e->ctx, opts_.attempt_timeout);
    auto lease = put(actx, e->key, e->value);
    cancel();
    Error failed = lease.err;
    if (!failed) {
      {
        std::lock_guard<std::mutex> l(mu_);
        e->lease = lease.value();
        // Cleared before the new keep-alive starts; clearing it afterwards could wipe out a loss
        // reported straight away.
        e->lost = false;
      }
      failed = keepAlive(e, lease.value());
      if (!failed) {
        // Revoked only after the key has moved to the new lease, since revoking a lease deletes
        // the keys still attached to it.
        if (old_lease != 0 && old_lease != lease.value()) {
          auto [rctx, rcancel] = Context::WithTimeout(e->ctx, opts_.attempt_timeout);
          (void)client_->Revoke(rctx, old_lease);  // best effort: the key now hangs on the new lease
          rcancel();
        }
        logger::Infof("etcd registration of %s repaired", e->key);
        return;
      }
      // The key now hangs on this lease although its keep-alive did not start, so it is the one to
      // revoke after the next successful attempt.
      old_lease = lease.value();
    }
    if (e->ctx.Done()) return;  // deregistered or closing: the failure is the stop's own doing
    // A random pause from 1, 2, 4, … seconds, one more choice per attempt, at most max_backoff.
    const int shift = static_cast<int>(std::min<int64_t>(attempt, 30));
    // On the third attempt `shift` is 2 and `choice` is 0, 1 or 2, giving 1000, 2000 or 4000 ms. A
    // choice of 5 gives 32000 ms, cut to 30000 by the default `max_backoff`. The limit of 30 keeps
    // the shift within 64 bits.
    const int64_t choice = static_cast<int64_t>(rng() % static_cast<uint64_t>(shift + 1));
    auto pause = std::chrono::milliseconds(1000LL << choice);
    if (pause > opts_.max_backoff) pause = opts_.max_backoff;
    logger::Warnf("etcd registration of %s: attempt %d failed: %s; next attempt in %d ms", e->key, attempt + 1,
                  failed.Text(), static_cast<int64_t>(pause.count()));
    if (e->ctx.SleepFor(pause)) return;
  }
}

// Takes only the ports from the main endpoints; the last one of a scheme wins. With http on 8080
// and grpc on 9000, an extra host node2 gets node2:8080 and node2:9000. Endpoints without a host
// are skipped, and a scheme without a port adds nothing.
Result<std::vector<ServiceInstance>> Registrar::ExtraInstances(const ServiceInstance& main,
                                                               const std::vector<config::Endpoint>& endpoints) {
  std::string http_port, grpc_port;
  for (const auto& ep : main.Endpoints) {
    auto u = boost::urls::parse_uri(ep);
    if (!u) return errors::New("parse endpoint " + ep + ": " + u.error().message());
    const std::string scheme(u->scheme());
    if (scheme == "http" || scheme == "https") http_port = std::string(u->port());
    if (scheme == "grpc") grpc_port = std::string(u->port());
  }
  std::vector<ServiceInstance> out;
  for (const auto& ep : endpoints) {
    if (ep.Host.empty()) continue;
    ServiceInstance in{NewUUID(), main.Name, main.Version, ep.Metadata, {}};
    if (!http_port.empty()) in.Endpoints.push_back("http://" + bracketed(ep.Host) + ":" + http_port);
    if (!grpc_port.empty()) in.Endpoints.push_back("grpc://" + bracketed(ep.Host) + ":" + grpc_port);
    out.push_back(std::move(in));
  }
  return out;
}

// The main instance goes first. A failure returns at once and leaves what is already registered in
// place for Deregister to remove.
Error Registrar::Register(const Context& ctx, const ServiceInstance& main) {
  if (Error err = registry_->Register(ctx, main)) return err;
  auto extras = ExtraInstances(main, endpoints_);
  if (extras.err) return extras.err;
  for (auto& in : extras.value()) {
    if (Error err = registry_->Register(ctx, in)) return err;
    std::lock_guard<std::mutex> l(mu_);
    // Remembered only after it was registered. The id is random, so this copy is the only way for
    // Deregister to find the key again.
    extras_.push_back(std::move(in));
  }
  return nullptr;
}

Error Registrar::Deregister(const Context& ctx, const ServiceInstance& main) {
  Error first = registry_->Deregister(ctx, main);
  std::vector<ServiceInstance> extras;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Taking the whole list under the lock means a second call finds no extras and each is removed
    // once.
    extras.swap(extras_);
  }
  for (const auto& in : extras) {
    if (Error err = registry_->Deregister(ctx, in); err && !first) first = err;
  }
  return first;
}

}  // namespace dms::app
