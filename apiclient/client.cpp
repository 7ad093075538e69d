#include "apiclient/client.h"

#include <grpcpp/client_context.h>

#include "apiclient/errors/errors.h"

namespace dms::apiclient {

namespace {

template <class H>
Result<std::shared_ptr<H>> newHolder(const Config& cfg, const std::shared_ptr<const conn::Registry>& registry,
                                     const conn::DialOptions& opts) {
  auto h = std::make_shared<H>(cfg, registry, opts);
  if (Error err = h->createConn()) return err;
  return h;
}

}  // namespace

NewClientResult NewClient(etcd::ClientPtr etcd, Config cfg, Options opts) {
  if (cfg.Timeout == 0) cfg.Timeout = config::kDefaultTimeout;
  auto registry = std::make_shared<const conn::Registry>(std::move(etcd));
  auto source = std::make_shared<auth::Client>(cfg, opts.now);
  conn::DialOptions dial;
  // The client owns the token source; the connections only find it, so the last share of a holder, dropped by a
  // token fetch, never ends the token source from inside its own fetch.
  std::weak_ptr<auth::Client> weak_source = source;
  dial.creds.push_back(std::make_shared<auth::customCredential>([weak_source] { return weak_source.lock(); }));

  auto c = std::make_shared<Client>();
  c->authClient = source;
  std::vector<std::function<void()>> closers;
  auto fail = [&](Error err) {
    // Close what was made, in construction order.
    for (auto& close : closers) close();
    return NewClientResult{nullptr, nullptr, std::move(err)};
  };
#define DMS_BUILD_HOLDER(FIELD, PKG)                      \
  {                                                       \
    auto h = newHolder<PKG::Client>(cfg, registry, dial); \
    if (h.err) return fail(h.err);                        \
    c->FIELD = h.value;                                   \
    closers.push_back([h = h.value] { h->Close(); });     \
  }
  DMS_BUILD_HOLDER(SpmClient, spm)
  DMS_BUILD_HOLDER(CoreClient, core) {
    std::weak_ptr<spm::Client> spm = c->SpmClient;
    std::weak_ptr<core::Client> core = c->CoreClient;
    source->SetClient(
        [spm]() -> Result<std::shared_ptr<spm::UserServiceClient>> {
          auto h = spm.lock();
          if (!h) return errors::New("客户端是空");
          auto stub = h->GetUserServiceClient();
          if (stub.err) return stub.err;
          return std::shared_ptr<spm::UserServiceClient>(h, stub.value);
        },
        [core]() -> Result<std::shared_ptr<core::AppServiceClient>> {
          auto h = core.lock();
          if (!h) return errors::New("客户端是空");
          auto stub = h->GetAppServiceClient();
          if (stub.err) return stub.err;
          return std::shared_ptr<core::AppServiceClient>(h, stub.value);
        });
  }
  DMS_BUILD_HOLDER(FlowClient, flow)
  DMS_BUILD_HOLDER(WarningClient, warning)
  DMS_BUILD_HOLDER(DriverClient, driver)
  DMS_BUILD_HOLDER(DataServiceClient, dataservice)
  DMS_BUILD_HOLDER(FlowEngineClient, engine)
  DMS_BUILD_HOLDER(ReportClient, report)
#undef DMS_BUILD_HOLDER
  auto cleanup = [closers = std::move(closers)] {
    for (const auto& close : closers) close();
  };
  return NewClientResult{std::move(c), std::move(cleanup), nullptr};
}

std::unique_ptr<grpc::ClientContext> NewCallContext(const Context& ctx) {
  auto cc = std::make_unique<grpc::ClientContext>();
  if (const Metadata* md = ctx.OutgoingMetadata()) {
    for (const auto& [k, v] : *md) cc->AddMetadata(k, v);
  }
  if (auto dl = ctx.Deadline()) {
    const auto left = *dl - Clock::now();
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  return cc;
}

}  // namespace dms::apiclient
