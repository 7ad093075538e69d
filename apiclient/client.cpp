#include "apiclient/client.h"

#include "apiclient/auth/auth.h"
#include "apiclient/conn/conn.h"
#include "apiclient/core_holder.h"
#include "apiclient/dataservice_holder.h"
#include "apiclient/driver_holder.h"
#include "apiclient/engine_holder.h"
#include "apiclient/errors/errors.h"
#include "apiclient/flow_holder.h"
#include "apiclient/report_holder.h"
#include "apiclient/spm_holder.h"
#include "apiclient/warning_holder.h"
#include "service/etcd/client.h"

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

Client::~Client() {
  // A token fetch in flight ends first, so that closing waits for no call's time limit.
  if (authClient) authClient->Close();
  if (SpmClient) SpmClient->Close();
  if (CoreClient) CoreClient->Close();
  if (FlowClient) FlowClient->Close();
  if (WarningClient) WarningClient->Close();
  if (DriverClient) DriverClient->Close();
  if (DataServiceClient) DataServiceClient->Close();
  if (FlowEngineClient) FlowEngineClient->Close();
  if (ReportClient) ReportClient->Close();
}

Result<std::unique_ptr<Client>> NewClient(etcd::Client& etcd, Config cfg, Options opts) {
  if (cfg.Timeout == 0) cfg.Timeout = config::kDefaultTimeout;
  auto registry = std::make_shared<const conn::Registry>(etcd);
  auto source = std::make_shared<auth::Client>(cfg, opts.now);
  conn::DialOptions dial;
  // The client owns the token source; the connections only find it, so the last share of a holder, dropped by a
  // token fetch, never ends the token source from inside its own fetch.
  std::weak_ptr<auth::Client> weak_source = source;
  dial.creds.push_back(std::make_shared<auth::customCredential>([weak_source] { return weak_source.lock(); }));

  // On a failure the client goes at once, and closes the holders made so far.
  auto c = std::make_unique<Client>();
  c->authClient = source;
#define DMS_BUILD_HOLDER(FIELD, PKG)                      \
  {                                                       \
    auto h = newHolder<PKG::Client>(cfg, registry, dial); \
    if (h.err) return h.err;                              \
    c->FIELD = h.value();                                 \
  }
  DMS_BUILD_HOLDER(SpmClient, spm)
  DMS_BUILD_HOLDER(CoreClient, core) {
    std::weak_ptr<spm::Client> spm = c->SpmClient;
    std::weak_ptr<core::Client> core = c->CoreClient;
    source->SetClient(
        [spm]() -> Result<conn::Stub<spm::UserServiceClient>> {
          auto h = spm.lock();
          if (!h) return errors::New("客户端是空");
          return h->GetUserServiceClient();
        },
        [core]() -> Result<conn::Stub<core::AppServiceClient>> {
          auto h = core.lock();
          if (!h) return errors::New("客户端是空");
          return h->GetAppServiceClient();
        });
  }
  DMS_BUILD_HOLDER(FlowClient, flow)
  DMS_BUILD_HOLDER(WarningClient, warning)
  DMS_BUILD_HOLDER(DriverClient, driver)
  DMS_BUILD_HOLDER(DataServiceClient, dataservice)
  DMS_BUILD_HOLDER(FlowEngineClient, engine)
  DMS_BUILD_HOLDER(ReportClient, report)
#undef DMS_BUILD_HOLDER
  return c;
}

}  // namespace dms::apiclient
