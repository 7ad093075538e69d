/*
 * Opens a client connection to a named platform service and readies calls on it. CreateConn starts
 * a registry watch for the name and ties it to a node filter and a time limit. For a call, Pick
 * chooses one instance from the watch's current snapshot, and Prepare fills the call's context
 * with deadline, metadata, token and cancellation, or returns the status that fails the call. mu_
 * guards the watcher and the balancing state; a missing watcher marks the connection as closed.
 */
#include "apiclient/conn/conn.h"

#include <algorithm>
#include <cctype>

#include "apiclient/metadata/metadata.h"
#include "service/logger/logger.h"

namespace dms::apiclient::conn {

namespace {

std::string first(const Metadata& md, std::string_view key) {
  auto it = md.find(std::string(key));
  return it == md.end() ? std::string() : it->second;
}

// Carries over the time left, since the two clocks need not share an epoch: 5 s left on Clock
// becomes the system time 5 s from now, and a past deadline stays past.
SystemTime toSystem(Clock::time_point t) {
  const auto left = t - Clock::now();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// The address is part of the key, so an instance that returns under the same ID at another address
// starts with fresh balancing state.
std::string instanceKey(const filter::Node& n) { return n.ID + "|" + n.Address; }

}  // namespace

grpc::Status ContextStatus(const Context& ctx) {
  const auto code =
      ctx.Err() == ContextErr::kDeadlineExceeded ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
  return grpc::Status(code, std::string(ctx.ErrText()));
}

// Once the context has ended, its own status replaces whatever error the call gave, so callers can
// tell cancellation from a passed deadline; a call that succeeded stays a success.
grpc::Status CallContext::Result(grpc::Status st) const {
  if (!st.ok() && ctx_.Done()) return ContextStatus(ctx_);
  return st;
}

ClientConn::ClientConn(std::string name, std::shared_ptr<Watcher> watcher, filter::NodeFilter filter,
                       std::chrono::seconds timeout, DialOptions opts)
    : name_(std::move(name)),
      filter_(std::move(filter)),
      timeout_(timeout),
      opts_(std::move(opts)),
      watcher_(std::move(watcher)) {}

ClientConn::~ClientConn() { (void)Close(); }

Error ClientConn::Close() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Moving the watcher out closes the connection for Pick and prepare and makes a second Close
    // do nothing more. The watcher itself is closed after mu_ is let go, so calls are not held up
    // by it.
    w = std::move(watcher_);
    current_.clear();
  }
  if (w) w->Close();
  return nullptr;
}

std::shared_ptr<const Instance> ClientConn::Pick(std::string_view service, std::string* why) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A share of its own keeps the watcher alive for this pick even if Close runs meanwhile.
    w = watcher_;
  }
  if (!w) {
    *why = "connection to " + name_ + " is closed";
    return nullptr;
  }
  auto instances = w->Snapshot();
  std::vector<filter::Node> nodes;
  nodes.reserve(instances.size());
  std::map<std::string, std::shared_ptr<const Instance>> by_key;
  for (auto& in : instances) {
    nodes.push_back(in->node);
    by_key[instanceKey(in->node)] = in;
  }
  std::vector<filter::Node> kept;
  try {
    // The filter runs without mu_, so a slow one does not block other calls; an empty filter
    // admits the whole snapshot.
    kept = filter_ ? filter_(filter::CallInfo{std::string(service)}, nodes) : nodes;
  } catch (const std::exception& e) {
    // A fault in the filter fails this call only.
    logger::Errorf("grpc client pick for %s panic: %s", service, e.what());
    *why = std::string("panic: ") + e.what();
    return nullptr;
  }
  if (kept.empty()) {
    *why = nodes.empty() ? "no instance of service " + name_ + " is registered"
                         : "no instance of service " + name_ + " passes the node filter";
    return nullptr;
  }
  // Smooth weighted round robin over what passed the filter.
  std::lock_guard<std::mutex> g(mu_);
  // With weights A 2 and B 1 the total is 3. Round one gives A 2, B 1: A is picked and drops to
  // -1. Round two gives A 1, B 2: B is picked and drops to -1. Round three gives A 3, B 0: A is
  // picked again and both are back at 0.
  int64_t total = 0;
  const filter::Node* best = nullptr;
  int64_t best_cur = 0;
  for (const auto& n : kept) {
    int64_t& cur = current_[instanceKey(n)];
    cur += n.Weight;
    total += n.Weight;
    // The strict comparison settles a tie in favour of the node that comes first in kept.
    if (best == nullptr || cur > best_cur) {
      best = &n;
      best_cur = cur;
    }
  }
  const std::string key = instanceKey(*best);
  current_[key] -= total;
  // Forget instances that are gone so the state does not grow.
  for (auto it = current_.begin(); it != current_.end();) {
    // by_key holds the whole snapshot, so an instance that the filter turned down for this call
    // keeps its value while it stays registered.
    it = by_key.count(it->first) ? std::next(it) : current_.erase(it);
  }
  auto it = by_key.find(key);
  if (it == by_key.end()) {
    *why = "the node filter of " + name_ + " kept an instance that is not registered";
    return nullptr;
  }
  return it->second;
}

grpc::Status ClientConn::Prepare(const Instance* inst, const std::string& why, std::string_view service,
                                 const Context& ctx, const CallOptions& opts, CallContext& cc) const {
  try {
    return prepare(inst, why, service, ctx, opts, cc);
  } catch (const std::exception& e) {
    // A fault while preparing the call fails that call only, unsent.
    logger::Errorf("grpc client call %s panic: %s", service, e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("panic: ") + e.what());
  } catch (...) {
    logger::Errorf("grpc client call %s panic", service);
    return grpc::Status(grpc::StatusCode::INTERNAL, "panic");
  }
}

// The order of the checks decides the status: an ended context is reported before a closed
// connection, and that before the reason for having no instance.
grpc::Status ClientConn::prepare(const Instance* inst, const std::string& why, std::string_view service,
                                 const Context& ctx, const CallOptions& opts, CallContext& cc) const {
  if (ctx.Done()) return ContextStatus(ctx);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!watcher_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection to " + name_ + " is closed");
  }
  if (inst == nullptr) return grpc::Status(grpc::StatusCode::UNAVAILABLE, why);

  SystemTime deadline = SystemTime::max();
  if (auto dl = ctx.Deadline()) deadline = toSystem(*dl);
  // A context with 300 s left and a timeout of 120 s gives a unary call 120 s; a call not marked
  // unary keeps the 300 s, or gets no deadline if the context has none.
  if (opts.unary) deadline = std::min(deadline, std::chrono::system_clock::now() + timeout_);
  if (deadline != SystemTime::max()) cc.cc_.set_deadline(deadline);

  Metadata outgoing;
  if (const Metadata* md = ctx.OutgoingMetadata()) outgoing = *md;
  const std::string auth_key(metadata::kAuthorizationKey);
  std::multimap<std::string, std::string> pairs;
  if (first(outgoing, auth_key).empty()) {
    // An empty caller value is replaced, never sent beside the service's token.
    outgoing.erase(auth_key);
    const std::string_view method = opts.method.empty() ? service : opts.method;
    for (const auto& cred : opts_.creds) {
      // The credential gets the call's own deadline, so waiting for a token uses up the call's
      // time instead of extending it.
      auto got = cred->GetRequestMetadata(method, outgoing, ctx, deadline);
      if (got.err) {
        // A token wait that was cut short is reported as cancelled or timed out; UNAUTHENTICATED
        // is left for failures with time remaining.
        if (ctx.Done()) return ContextStatus(ctx);
        if (std::chrono::system_clock::now() >= deadline) {
          return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
        }
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, got.err.Text());
      }
      for (const auto& [k, v] : got.value()) {
        std::string key = k;
        // gRPC metadata keys must be lower case, so "Authorization" goes out as "authorization".
        // The unsigned char keeps tolower defined for bytes above 127.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        pairs.emplace(std::move(key), v);
      }
    }
  }
  for (const auto& [k, v] : outgoing) cc.cc_.AddMetadata(k, v);
  // The credentials' pairs go on as plain metadata: on these plaintext channels a per-call credentials object
  // sends the same pairs but hands its own destruction to another thread on every call.
  for (const auto& [k, v] : pairs) cc.cc_.AddMetadata(k, v);
  cc.ctx_ = ctx;
  grpc::ClientContext* raw = &cc.cc_;
  // The callback holds a bare pointer into cc, so the registration is kept in cc and must not
  // outlast cc_.
  cc.cancel_ = ctx.OnDone([raw] { raw->TryCancel(); });
  return grpc::Status::OK;
}

Result<std::shared_ptr<ClientConn>> CreateConn(const std::string& name, const config::Config& cfg,
                                               const Registry& registry, const DialOptions& opts, InstanceMaker make) {
  const auto& md = config::FilterMetadata(cfg, name);
  // LogText leaves out AK and SK; keep the raw settings out of this line.
  logger::Infof("grpc create conn,serviceName: %s config: %s", name, config::LogText(cfg));
  auto watcher = registry.Watch(name, std::move(make));
  if (watcher.err) return watcher.err;
  // NewClient has already replaced 0; this covers a Config handed in directly.
  const uint64_t timeout = cfg.Timeout == 0 ? config::kDefaultTimeout : cfg.Timeout;
  return std::make_shared<ClientConn>(name, std::move(watcher.value()), filter::Metadata(md),
                                      std::chrono::seconds(timeout), opts);
}

}  // namespace dms::apiclient::conn
