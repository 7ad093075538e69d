/*
 * Keeps the live gRPC instances of one service in step with etcd. Start reads all records under
 * the service's prefix once, then opens a watch from the next revision; both feed apply, which
 * parses a record and stores, replaces or erases the entry under its key. Snapshot copies the
 * entries out, so callers work on them without the lock. mu_ guards the entries and closed_, and
 * Close sets closed_ so that late events change nothing.
 */
#include "apiclient/conn/registry.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "service/json/json.h"
#include "service/logger/logger.h"

namespace dms::apiclient::conn {

namespace {

struct Record {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> endpoints;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("id", "id", &Record::id), json::Field("name", "name", &Record::name),
                           json::Field("version", "version", &Record::version),
                           json::Field("metadata", "metadata", &Record::metadata),
                           json::Field("endpoints", "endpoints", &Record::endpoints));
  }
};

constexpr auto kReadTimeout = std::chrono::seconds(10);

}  // namespace

Result<filter::Node> ParseInstance(const std::string& name, const std::string& value) {
  Record r;
  if (Error err = json::Unmarshal(value, r)) return err;
  if (r.name != name) return errors::Plain("instance of another service");
  filter::Node n;
  n.ID = r.id;
  n.Metadata = r.metadata;
  for (const auto& ep : r.endpoints) {
    constexpr std::string_view scheme = "grpc://";
    if (ep.rfind(scheme, 0) == 0) {
      n.Scheme = "grpc";
      n.Address = ep.substr(scheme.size());
      break;
    }
  }
  if (n.Address.empty()) return errors::Plain("instance without a grpc endpoint");
  if (auto it = r.metadata.find("weight"); it != r.metadata.end()) {
    try {
      // A weight below 1 counts as 1, and so does text that is no number or overflows: "0" and
      // "abc" both give 1, "5" gives 5.
      n.Weight = std::max<int64_t>(1, std::stoll(it->second));
    } catch (const std::exception&) {
      n.Weight = 1;
    }
  }
  return n;
}

Watcher::~Watcher() { Close(); }

// A second call returns at closed_. cancel_ runs after mu_ is released, and is empty when Start
// failed before the watch was set up.
void Watcher::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    entries_.clear();
  }
  if (cancel_) cancel_();
}

std::vector<std::shared_ptr<const Instance>> Watcher::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::shared_ptr<const Instance>> out;
  out.reserve(entries_.size());
  for (const auto& [k, e] : entries_) out.push_back(e);
  return out;
}

void Watcher::apply(const std::string& key, const std::string* value) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  if (value == nullptr) {
    entries_.erase(key);
    return;
  }
  auto node = ParseInstance(name_, *value);
  // A changed record that no longer parses also removes the instance its key had before.
  if (node.err) {
    entries_.erase(key);
    return;
  }
  // An instance whose record changed keeps its channel when its address stays.
  auto it = entries_.find(key);
  std::shared_ptr<grpc::Channel> ch;
  if (it != entries_.end() && it->second->node.Address == node.value().Address) ch = it->second->channel;
  // A channel connects lazily, at its first call.
  if (!ch) ch = grpc::CreateChannel(node.value().Address, grpc::InsecureChannelCredentials());
  // The entry is replaced, not changed in place: calls in flight may still hold the old instance.
  entries_[key] = make_ ? make_(std::move(node.value()), std::move(ch))
                        : std::make_shared<Instance>(std::move(node.value()), std::move(ch));
}

Result<std::shared_ptr<Watcher>> Watcher::Start(etcd::Client* client, const std::string& name, InstanceMaker make) {
  if (!client) return errors::Plain("no etcd client");
  std::shared_ptr<Watcher> w(new Watcher(name, std::move(make)));
  // The trailing slash keeps "flow" from reading "flow-engine".
  const std::string prefix = std::string(kPrefix) + "/" + name + "/";
  auto [read_ctx, read_cancel] = Context::WithTimeout(Context::Background(), kReadTimeout);
  auto got = client->GetPrefix(read_ctx, prefix);
  read_cancel();
  if (got.err) return got.err;
  for (const auto& kv : got.value().Kvs) w->apply(kv.Key, &kv.Value);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  w->ctx_ = ctx;
  w->cancel_ = cancel;
  // A strong pointer in the callback would keep the watcher alive, and its destructor could not
  // end the watch.
  std::weak_ptr<Watcher> weak = w;
  etcd::WatchOptions opts;
  opts.Prefix = true;
  // The read shows the state at its revision, so the watch starts one later: read at 41, watch
  // from 42, with no change missed or applied twice in between.
  opts.StartRevision = got.value().Revision + 1;
  Error err = client->Watch(
      ctx, prefix, opts,
      [weak](const std::vector<etcd::WatchEvent>& events) {
        // Events may still arrive while the watcher goes away.
        auto self = weak.lock();
        if (!self) return;
        for (const auto& ev : events) {
          self->apply(ev.Kv.Key, ev.Type == etcd::EventType::kPut ? &ev.Kv.Value : nullptr);
        }
      },
      [name, ctx](Error end) {
        // The watch resumes by itself after a lost stream: it ends only when we end it or the client closes.
        if (end && !ctx.Done()) logger::Warnf("discovery of %s ends: %s", name, end.Text());
      });
  if (err) {
    cancel();
    return err;
  }
  return w;
}

}  // namespace dms::apiclient::conn
