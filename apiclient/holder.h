// A connection holder: one platform service's connection and the stubs built on it, dialled once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/errors/errors.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace dms::apiclient {

// `Stubs` is a record of std::unique_ptr stubs with `void Build(const std::shared_ptr<grpc::ChannelInterface>&)`;
// one is built on the channel of each registered instance.
template <class Stubs>
class Holder {
 public:
  // `info` is the line logged before each dial ("" for none); it gets the settings without the secrets.
  Holder(std::string name, std::string info, config::Config cfg, std::shared_ptr<const conn::Registry> registry,
         conn::DialOptions opts)
      : name_(std::move(name)),
        info_(std::move(info)),
        config_(std::move(cfg)),
        registry_(std::move(registry)),
        opts_(std::move(opts)) {}
  virtual ~Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  [[nodiscard]] Error createConn() {
    std::lock_guard<std::mutex> g(lock_);
    if (state_.load(std::memory_order_acquire) != nullptr) return nullptr;
    if (!info_.empty()) logger::Infof(info_, config::LogText(config_));
    dials_.fetch_add(1, std::memory_order_relaxed);
    auto conn =
        conn::CreateConn(name_, config_, *registry_, opts_, [](filter::Node node, std::shared_ptr<grpc::Channel> ch) {
          auto b = std::make_shared<Bound>(std::move(node), std::move(ch));
          b->stubs.Build(b->channel);
          return std::shared_ptr<conn::Instance>(std::move(b));
        });
    if (conn.err) return errors::New("grpc.Dial error: " + conn.err.Text());
    auto st = std::make_unique<State>();
    st->conn = std::move(conn.value());
    owned_ = std::move(st);
    state_.store(owned_.get(), std::memory_order_release);
    return nullptr;
  }

  // Closes the connection; nothing to do without one. Calls made afterwards fail.
  void Close() {
    std::lock_guard<std::mutex> g(lock_);
    const State* st = state_.load(std::memory_order_acquire);
    if (st == nullptr) return;
    if (Error err = st->conn->Close()) logger::Errorf("grpc close error: %s", err.Text());
  }

  // Dials made so far (construction's included).
  int64_t DialCount() const { return dials_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 protected:
  // The stub of the instance picked for this call, the service (a full name) named in the filter's log. Without
  // an instance the handle fails its call as unavailable.
  template <class S>
  Result<conn::Stub<S>> get(std::unique_ptr<S> Stubs::*field, std::string_view service) {
    const State* st = state_.load(std::memory_order_acquire);
    if (st == nullptr) {
      if (Error err = createConn()) return err;
      st = state_.load(std::memory_order_acquire);
    }
    std::string why;
    std::shared_ptr<const conn::Instance> inst = st->conn->Pick(service, &why);
    S* stub = nullptr;
    if (inst) {
      stub = (static_cast<const Bound&>(*inst).stubs.*field).get();
      if (stub == nullptr) return errors::New("客户端是空");
    }
    return conn::Stub<S>(st->conn, std::move(inst), stub, service, std::move(why));
  }

 private:
  struct Bound final : conn::Instance {
    Bound(filter::Node node, std::shared_ptr<grpc::Channel> ch) : Instance(std::move(node), std::move(ch)) {}
    Stubs stubs;
  };
  struct State {
    std::shared_ptr<conn::ClientConn> conn;
  };

  const std::string name_;
  const std::string info_;
  const config::Config config_;
  const std::shared_ptr<const conn::Registry> registry_;
  const conn::DialOptions opts_;
  std::mutex lock_;                           // guards the dial
  std::unique_ptr<State> owned_;              // set once, under lock_
  std::atomic<const State*> state_{nullptr};  // read without the lock
  std::atomic<int64_t> dials_{0};
};

}  // namespace dms::apiclient
