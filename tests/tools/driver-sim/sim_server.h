// A minimal DriverService on loopback for driving driver-sim: it reads the identity from each stream's metadata
// (hex, as drivers send it), keeps the streams per instance, sends requests down them and collects the answers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/api/status.h"
#include "apiclient/driver/server.h"

namespace dms::testing {

namespace drv = dms::apiclient::driver;
namespace pb = ::driver;

// The values index Entry::attached, so they must stay contiguous from 0. A new kind also needs a
// larger array there and a new full count in FullInstances.
enum Kind { kSchema = 0, kStart, kRun, kWriteTag, kBatchRun, kDebug };

// The decoded values, as opposed to the hex text kept in Opened::raw.
struct Identity {
  std::string project, driver_id, driver_name, service_id;
};

// A stream as it opened: its kind and the raw metadata values.
struct Opened {
  Kind kind;
  // A missing required key stays out of the map, so a test can tell it from one sent with an empty
  // value.
  std::map<std::string, std::string> raw;
};

struct Reply {
  Kind kind;
  std::string request;
  // The answer text exactly as received, not parsed, so a test can check answers that are not
  // valid JSON.
  std::string bytes;
};

struct UnaryCall {
  std::string method;
  std::string project;
  std::string data;
};

// Stream handlers and callbacks write the records from server threads while the test reads them
// from its own, with mu_ between the two. A stream enters through attach, its answers through
// onReply, and the Send methods find it again by service id and kind.
class SimServer final : public drv::UnimplementedDriverServiceServer {
 public:
  // keep_replies false: answers are only counted (for long load runs).
  explicit SimServer(bool keep_replies = true) : keep_replies_(keep_replies) {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, so servers can run side by side. The number is
    // stored in port_ by BuildAndStart, so Address() is valid only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    service_ = drv::RegisterDriverServiceServer(b, this, {.interceptor = {}, .workers = 4});
    server_ = b.BuildAndStart();
  }
  // The server first, then the service, whose pool's threads are joined before the records they write go.
  ~SimServer() override {
    // Streams still open at the five-second deadline are cancelled, so a driver that does not hang
    // up cannot block the teardown.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_.reset();
    service_.reset();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // --- what the test asks ---
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds guard = std::chrono::seconds(60)) {
    // The predicate runs with mu_ held, so it may read the records but must not lock again. It is
    // checked again when cv_ is signalled, which is why code that changes a record calls
    // notify_all.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, guard, pred);
  }
  // Call under WaitUntil's predicate or with Locked().
  int StreamsOf(const std::string& service) const {
    // An unknown service counts as zero streams, so a test can wait on it before the driver has
    // connected.
    auto it = entries_.find(service);
    if (it == entries_.end()) return 0;
    int n = 0;
    for (bool a : it->second.attached) n += a ? 1 : 0;
    return n;
  }
  size_t FullInstances() const {
    size_t n = 0;
    for (const auto& [id, e] : entries_) n += StreamsOfEntry(e) == 6 ? 1 : 0;
    return n;
  }
  size_t OpenStreams() const { return open_streams_; }
  const std::vector<Opened>& Opens() const { return opens_; }
  const std::vector<Error>& Rejections() const { return rejections_; }
  const std::vector<Reply>& Replies() const { return replies_; }
  const std::vector<UnaryCall>& Unary() const { return unary_; }
  const std::map<std::string, int>& Heartbeats() const { return heartbeats_; }
  // Throws when the service has no open stream, since its entry is removed with the last one. Wait
  // for the streams first.
  Identity IdentityOf(const std::string& service) const { return entries_.at(service).identity; }
  std::vector<std::string> Services() const {
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_) out.push_back(id);
    return out;
  }
  // Several getters above return references to live containers. Outside a WaitUntil predicate,
  // hold this mutex for as long as the reference is used, and release it before calling WaitUntil
  // or a Send method, which lock it themselves.
  std::mutex& Mutex() { return mu_; }
  uint64_t ReplyCount() const { return reply_count_.load(); }

  // The member pointer names the slot in Entry that holds this kind of stream. The compiler
  // matches its type to the handler's, but slot and Kind must be paired by hand in the overrides
  // below.
  Error SendSchema(const std::string& svc, pb::SchemaRequest m) { return send(svc, &Entry::schema, std::move(m)); }
  Error SendStart(const std::string& svc, pb::StartRequest m) { return send(svc, &Entry::start, std::move(m)); }
  Error SendRun(const std::string& svc, pb::RunRequest m) { return send(svc, &Entry::run, std::move(m)); }
  Error SendWriteTag(const std::string& svc, pb::RunRequest m) { return send(svc, &Entry::write_tag, std::move(m)); }
  Error SendBatchRun(const std::string& svc, pb::BatchRunRequest m) {
    return send(svc, &Entry::batch_run, std::move(m));
  }
  Error SendDebug(const std::string& svc, pb::Debug m) { return send(svc, &Entry::debug, std::move(m)); }

  // --- DriverService ---
  Error SchemaStream(const std::shared_ptr<drv::DriverService_SchemaStreamServer>& s) override {
    return attach(s, kSchema, &Entry::schema);
  }
  Error StartStream(const std::shared_ptr<drv::DriverService_StartStreamServer>& s) override {
    return attach(s, kStart, &Entry::start);
  }
  Error RunStream(const std::shared_ptr<drv::DriverService_RunStreamServer>& s) override {
    return attach(s, kRun, &Entry::run);
  }
  Error WriteTagStream(const std::shared_ptr<drv::DriverService_WriteTagStreamServer>& s) override {
    return attach(s, kWriteTag, &Entry::write_tag);
  }
  Error BatchRunStream(const std::shared_ptr<drv::DriverService_BatchRunStreamServer>& s) override {
    return attach(s, kBatchRun, &Entry::batch_run);
  }
  Error DebugStream(const std::shared_ptr<drv::DriverService_DebugStreamServer>& s) override {
    return attach(s, kDebug, &Entry::debug);
  }

  Error HealthCheck(const Context&, const pb::HealthCheckRequest& req, pb::HealthCheckResponse* reply) override {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the lookup, so heartbeats from services without a stream are recorded too.
    ++heartbeats_[req.service()];
    cv_.notify_all();
    if (entries_.count(req.service()) == 0) {
      reply->set_status(pb::HealthCheckResponse::SERVICE_UNKNOWN);
      auto* e = reply->add_errors();
      e->set_code(pb::Error::Health);
      e->set_message("未找到运行的驱动服务");
      // Not knowing the service is an answer and not a failure: the call succeeds and the status
      // field carries the news.
      return nullptr;
    }
    reply->set_status(pb::HealthCheckResponse::SERVING);
    return nullptr;
  }
  Error Event(const Context&, const pb::Request& req, pb::Response* reply) override {
    return unary("Event", req, reply, "");
  }
  Error CommandLog(const Context&, const pb::Request& req, pb::Response* reply) override {
    return unary("CommandLog", req, reply, "");
  }
  Error UpdateTableData(const Context&, const pb::Request& req, pb::Response* reply) override {
    // Sends the request's data back as the result, so a caller can check that it came through
    // unchanged.
    return unary("UpdateTableData", req, reply, req.data());
  }

 private:
  // Exists only while the instance has at least one attached stream: attach creates it and the end
  // of the last stream erases it. attached[kind] is true exactly when the slot of that kind is
  // filled.
  struct Entry {
    Identity identity;
    std::array<bool, 6> attached{};
    std::shared_ptr<drv::DriverService_SchemaStreamServer> schema;
    std::shared_ptr<drv::DriverService_StartStreamServer> start;
    std::shared_ptr<drv::DriverService_RunStreamServer> run;
    std::shared_ptr<drv::DriverService_WriteTagStreamServer> write_tag;
    std::shared_ptr<drv::DriverService_BatchRunStreamServer> batch_run;
    std::shared_ptr<drv::DriverService_DebugStreamServer> debug;
  };

  static int StreamsOfEntry(const Entry& e) {
    int n = 0;
    for (bool a : e.attached) n += a ? 1 : 0;
    return n;
  }

  // Decodes two digits to one byte, in either letter case: "73" gives 7 * 16 + 3 = 115, which is
  // 's'. Empty input gives an empty string. The length is checked first, so h[i + 1] stays in
  // range.
  static Result<std::string> unhex(const std::string& h) {
    if (h.size() % 2 != 0) return errors::New("encoding/hex: odd length hex string");
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2) {
      auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = digit(h[i]), lo = digit(h[i + 1]);
      if (hi < 0 || lo < 0) return errors::New("encoding/hex: invalid byte");
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }

  // The identity of a stream, failing as the service does: 15 without metadata, 5 for a missing key, 14 for a
  // value that is not hex.
  static Result<Identity> identity(const Context& ctx, std::map<std::string, std::string>& raw) {
    const Metadata* md = ctx.IncomingMetadata();
    if (md == nullptr) return apiclient::api::NewStatusError(grpc::StatusCode::DATA_LOSS, "无法获取元数据");
    for (const char* k : {"projectid", "driverid", "drivername", "serviceid"}) {
      auto it = md->find(k);
      // Filled before any check can fail, so that the caller can record what a refused stream
      // sent.
      if (it != md->end()) raw[k] = it->second;
    }
    // drivername is not among the required keys. When it is absent, the decoding below sees an
    // empty string and the stream is still accepted.
    const std::pair<const char*, const char*> required[] = {
        {"projectid", "项目id为空"}, {"driverid", "驱动id为空"}, {"serviceid", "服务id为空"}};
    for (const auto& [k, text] : required) {
      if (raw.count(k) == 0) return apiclient::api::NewStatusError(grpc::StatusCode::NOT_FOUND, text);
    }
    Identity id;
    const std::tuple<const char*, const char*, std::string*> decode[] = {
        {"projectid", "项目id,%s", &id.project},
        {"serviceid", "服务id,%s", &id.service_id},
        {"driverid", "驱动id,%s", &id.driver_id},
        {"drivername", "驱动name,%s", &id.driver_name}};
    // The order decides which failure is reported when several values are bad: project, service,
    // driver, then name. The text joins the field's label and the decoder's message.
    for (const auto& [k, fmt, out] : decode) {
      auto v = unhex(raw[k]);
      if (v.err) return apiclient::api::NewStatusError(grpc::StatusCode::UNAVAILABLE, fmt::sprintf(fmt, v.err.Text()));
      *out = v.value();
    }
    return id;
  }

  // Registers a new stream, or refuses it by returning the identity error. On success it returns
  // null with the stream still open, and the callbacks set here take over until on_end.
  template <class S>
  Error attach(const std::shared_ptr<S>& s, Kind kind, std::shared_ptr<S> Entry::*slot) {
    std::map<std::string, std::string> raw;
    auto id = identity(s->Context(), raw);
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the verdict, so refused streams are listed as well.
    opens_.push_back({kind, raw});
    if (id.err) {
      rejections_.push_back(id.err);
      cv_.notify_all();
      return id.err;
    }
    const std::string svc = id.value().service_id;
    Entry& e = entries_[svc];
    // The first stream sets the identity, and later ones leave it alone while any is open. This
    // has to come before attached[kind] is set, or the count would no longer be zero.
    if (StreamsOfEntry(e) == 0) e.identity = id.value();
    e.*slot = s;
    e.attached[kind] = true;
    ++open_streams_;
    // A shared pointer captured in the stream's own callback could keep the stream alive for good,
    // so the callback holds a weak one.
    std::weak_ptr<S> weak = s;
    s->Start({.on_message = [this, kind](typename S::InMessage m) { onReply(kind, m); },
              .on_end =
                  [this, svc, kind, slot, weak](Error) {
                    std::lock_guard<std::mutex> g(mu_);
                    // Counted down for each accepted stream that ends, including one whose slot
                    // has since been taken over.
                    --open_streams_;
                    auto it = entries_.find(svc);
                    // When a driver reconnects, a newer stream of the same kind may already fill
                    // the slot. The late end of the old one must not detach it, so the slot is
                    // cleared only if it still holds this stream.
                    if (it != entries_.end() && (it->second.*slot).get() == weak.lock().get()) {
                      it->second.attached[kind] = false;
                      it->second.*slot = nullptr;
                      // From here on health checks for the service answer SERVICE_UNKNOWN and
                      // sends to it fail.
                      if (StreamsOfEntry(it->second) == 0) entries_.erase(it);
                    }
                    cv_.notify_all();
                  }});
    cv_.notify_all();
    return nullptr;
  }

  template <class M>
  void onReply(Kind kind, const M& m) {
    // Counted before the answer is stored, so ReplyCount() can briefly be ahead of
    // Replies().size().
    reply_count_.fetch_add(1);
    if (!keep_replies_) return;
    std::string bytes;
    // Debug answers carry their text in data, the others in message. The choice is made at compile
    // time because the branch not taken need not compile for that message type.
    if constexpr (std::is_same_v<M, pb::Debug>) {
      bytes = m.data();
    } else {
      bytes = m.message();
    }
    std::lock_guard<std::mutex> l(mu_);
    replies_.push_back({kind, m.request(), std::move(bytes)});
    cv_.notify_all();
  }

  template <class S, class M>
  Error send(const std::string& svc, std::shared_ptr<S> Entry::*slot, M m) {
    std::shared_ptr<S> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = entries_.find(svc);
      if (it == entries_.end() || !(it->second.*slot)) return errors::New("no such stream");
      // Copies the shared pointer under the lock and sends after releasing it. The stream stays
      // alive even if it ends meanwhile, and a slow send does not block the callbacks that need
      // mu_.
      s = it->second.*slot;
    }
    return s->Send(std::move(m));
  }

  // Records the call for the test, then answers with success whatever the data holds. The caller
  // chooses only the result text.
  Error unary(const char* method, const pb::Request& req, pb::Response* reply, const std::string& result) {
    std::lock_guard<std::mutex> l(mu_);
    unary_.push_back({method, req.project(), req.data()});
    cv_.notify_all();
    reply->set_status(true);
    reply->set_code(200);
    reply->set_result(result);
    return nullptr;
  }

  const bool keep_replies_;
  int port_ = 0;
  std::unique_ptr<drv::DriverServiceHandler> service_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<uint64_t> reply_count_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;   // guarded by mu_
  size_t open_streams_ = 0;                // guarded by mu_
  std::vector<Opened> opens_;              // guarded by mu_
  std::vector<Error> rejections_;          // guarded by mu_
  std::vector<Reply> replies_;             // guarded by mu_
  std::vector<UnaryCall> unary_;           // guarded by mu_
  std::map<std::string, int> heartbeats_;  // guarded by mu_
};

}  // namespace dms::testing
