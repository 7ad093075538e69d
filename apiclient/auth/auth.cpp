/*
 * Obtains the platform access token and supplies it to outgoing calls. The credential asks the
 * token source, which answers from its cache or starts one background fetch that concurrent
 * callers share; the fetch stores its outcome under lock_, bumps a counter and wakes the waiters.
 * The token request travels over the same kind of connection as other calls, so the credential
 * lets its two methods pass without a token. SetClient has to come before the first fetch, and
 * Close ends the source for good.
 */
#include "apiclient/auth/auth.h"

#include <grpcpp/client_context.h>
#include <pthread.h>

#include "apiclient/api/api.h"
#include "apiclient/api/status.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"
#include "service/json/json.h"

namespace dms::apiclient::auth {

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

constexpr std::string_view kClosedText = "请求错误, token source closed";

Client::Client(config::Config cfg, Now now) : cfg_(std::move(cfg)), now_(now ? std::move(now) : Now(unixNow)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

// The fetch task reads both getters without lock_, so they must not be replaced while a fetch may
// run.
void Client::SetClient(SpmUserGetter spm, CoreAppGetter core) {
  spm_ = std::move(spm);
  core_ = std::move(core);
}

Client::~Client() { Close(); }

void Client::Close() {
  // Cancelled before lock_ is taken: a fetch waiting in its request starts to unwind at once, and
  // one started just before closed_ is set runs on an ended context.
  cancel_();
  std::unique_lock<std::mutex> l(lock_);
  closed_ = true;
  done_.notify_all();
  // Moved out so that the wait below runs without lock_, which fetch needs to finish; a second
  // Close finds no valid future and skips the wait.
  auto pending = std::move(pending_);
  l.unlock();
  // The fetch's call was cancelled above: it ends now, not at its deadline.
  if (pending.valid()) pending.wait();
}

// Runs on the task that Token starts. A failure reaches the current waiters through last_ but is
// not cached as an answer: the next Token call starts a new fetch.
void Client::fetch() {
  pthread_setname_np(pthread_self(), "dms-token");
  auto got = getToken();
  std::lock_guard<std::mutex> g(lock_);
  fetching_ = false;
  ++fetches_;
  if (got.err) {
    last_ = Result<std::string>(got.err);
  } else {
    authToken_ = got.value();
    hasToken_ = true;
    last_ = Result<std::string>(got.value().AccessToken);
  }
  done_.notify_all();
}

Result<std::string> Client::Token(const Context& ctx, SystemTime deadline) {
  std::unique_lock<std::mutex> l(lock_);
  if (closed_) return errors::New(std::string(kClosedText));
  // With ExpiresAt 1000 the cached token serves at second 999 and is fetched anew at 1000.
  if (hasToken_ && now_() < authToken_.ExpiresAt) return authToken_.AccessToken;
  // Read before lock_ is released: if seen is 4 and the fetch ends before the wait begins,
  // fetches_ is already 5 and the wait returns at once.
  const uint64_t seen = fetches_;
  if (!fetching_) {
    // The request runs on its own task, bounded by the call timeout, so that every caller, the one that started
    // it included, can give up at its own end while the outcome still reaches those that wait.
    fetching_ = true;
    // Assigning over a std::async future blocks until its earlier task ends. fetching_ was false
    // under lock_, so that task has already let lock_ go and cannot deadlock here.
    pending_ = std::async(std::launch::async, [this] { fetch(); });
  }
  auto over = [&] { return fetches_ != seen || closed_ || ctx.Done(); };
  // The caller's context wakes the wait when it ends; its callback takes lock_, so it is registered and
  // released with lock_ let go.
  l.unlock();
  DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(lock_);
    done_.notify_all();
  });
  l.lock();
  // The default SystemTime::max() counts as far and takes the untimed wait, which over still ends.
  const bool far = deadline - std::chrono::system_clock::now() > std::chrono::hours(24 * 365);
  if (far) {
    done_.wait(l, over);
  } else {
    (void)done_.wait_until(l, deadline, over);
  }
  // A finished fetch wins over closing, closing over the caller's ended context; what remains is a
  // passed deadline.
  Result<std::string> out = fetches_ != seen ? last_
                            : closed_        ? Result<std::string>(errors::New(std::string(kClosedText)))
                            : ctx.Done() ? Result<std::string>(errors::New("请求错误, " + std::string(ctx.ErrText())))
                                         : Result<std::string>(errors::New("请求错误, context deadline exceeded"));
  l.unlock();
  reg.Release();
  return out;
}

Result<Token> Client::getToken() {
  api::pb::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::pb::Response resp;
  grpc::Status st;
  if (cfg_.Type == "tenant") {
    if (!spm_) return errors::New("获取客户端错误,客户端是空");
    auto stub = spm_();
    if (stub.err) return errors::New("获取客户端错误," + stub.err.Text());
    // Uses ctx_, not a caller's context: the outcome is shared, so one caller giving up must not
    // cancel it, while Close must.
    st = stub.value().Unary(ctx_, &spm::UserServiceClient::GetToken, req, &resp,
                            {.method = kSpmGetToken, .unary = true});
  } else if (cfg_.Type == "project") {
    if (!core_) return errors::New("获取客户端错误,客户端是空");
    auto stub = core_();
    if (stub.err) return errors::New("获取客户端错误," + stub.err.Text());
    const Context ctx = metadata::GetGrpcContext(ctx_, {{std::string(metadata::kProjectKey), cfg_.ProjectId}});
    st = stub.value().Unary(ctx, &core::AppServiceClient::GetToken, req, &resp,
                            {.method = kCoreGetToken, .unary = true});
  } else {
    return errors::New("未知ak、sk类型");
  }
  if (!st.ok()) return errors::New("请求错误, " + api::FromStatus(st).Text());
  if (!resp.status()) return errors::New("响应不成功, " + resp.info() + " " + resp.detail());
  auth::Token tok;
  if (Error err = json::Unmarshal(resp.result(), tok)) return errors::New("解析 token 请求结果错误, " + err.Text());
  return tok;
}

Result<std::map<std::string, std::string>> customCredential::GetRequestMetadata(std::string_view method,
                                                                                const Metadata& outgoing,
                                                                                const Context& ctx,
                                                                                SystemTime deadline) {
  if (method.empty()) return errors::New("客户端上下文错误");
  // Without this exemption a token request would ask for a token and wait on the very fetch it
  // belongs to.
  if (method == kSpmGetToken || method == kCoreGetToken) return std::map<std::string, std::string>{};
  auto it = outgoing.find(std::string(metadata::kAuthorizationKey));
  if (it != outgoing.end() && !it->second.empty()) return std::map<std::string, std::string>{};
  // The local share keeps the source alive while Token waits.
  std::shared_ptr<Client> source = f ? f() : nullptr;
  if (source == nullptr) return errors::New("客户端上下文错误");
  auto tok = source->Token(ctx, deadline);
  if (tok.err) return tok.err;
  return std::map<std::string, std::string>{{"Authorization", tok.value()}};
}

}  // namespace dms::apiclient::auth
