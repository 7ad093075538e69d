// The platform access token: fetched with the configured access key and secret key, cached until it expires, and
// put on every platform call by the per-call credential.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/core/core.h"
#include "apiclient/spm/spm.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::apiclient::auth {

inline constexpr std::string_view kSpmGetToken = "/spm.UserService/GetToken";
inline constexpr std::string_view kCoreGetToken = "/core.AppService/GetToken";

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("TokenType", "tokenType", &Token::TokenType),
                           json::Field("ExpiresAt", "expiresAt", &Token::ExpiresAt),
                           json::Field("AccessToken", "accessToken", &Token::AccessToken));
  }
};

// The stub handles keep what a fetch uses alive.
using SpmUserGetter = std::function<Result<conn::Stub<spm::UserServiceClient>>()>;
using CoreAppGetter = std::function<Result<conn::Stub<core::AppServiceClient>>()>;
using SystemTime = conn::SystemTime;

class Client {
 public:
  // The current Unix second; tests set their own clock.
  using Now = std::function<int64_t()>;

  explicit Client(config::Config cfg, Now now = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetClient(SpmUserGetter spm, CoreAppGetter core);

  // The current access token, fetched when there is none or it has expired (valid while now < expiresAt). One
  // fetch runs at a time and its outcome is shared by the callers waiting for it; a caller waits at most until
  // `ctx` ends or `deadline` passes.
  [[nodiscard]] Result<std::string> Token(const Context& ctx = Context::Background(),
                                          SystemTime deadline = SystemTime::max());
  // Ends a fetch in flight (its call is cancelled) and every wait for it, and waits for the fetch's task; later
  // calls of Token fail. The client closes its token source before its connections.
  void Close();

 private:
  Result<auth::Token> getToken();
  void fetch();

  const config::Config cfg_;
  const Now now_;
  SpmUserGetter spm_;
  CoreAppGetter core_;

  // Ends with Close: the context of every token request.
  Context ctx_;
  CancelFunc cancel_;

  std::mutex lock_;
  std::condition_variable done_;
  bool closed_ = false;        // guarded by lock_
  bool hasToken_ = false;      // guarded by lock_
  auth::Token authToken_;      // guarded by lock_
  bool fetching_ = false;      // guarded by lock_
  uint64_t fetches_ = 0;       // finished fetches; guarded by lock_
  Result<std::string> last_;   // outcome of the last finished fetch; guarded by lock_
  std::future<void> pending_;  // the fetch in flight or the last one; guarded by lock_
};

using GetAuthClient = std::function<std::shared_ptr<Client>()>;

// Puts the service's bare token in "authorization" on every call that carries no non-empty one of its own,
// except the two token requests.
class customCredential final : public conn::PerRPCCredentials {
 public:
  explicit customCredential(GetAuthClient f) : f(std::move(f)) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(std::string_view method, const Metadata& outgoing,
                                                                const Context& ctx, SystemTime deadline) override;
  bool RequireTransportSecurity() const { return false; }

 private:
  GetAuthClient f;
};

}  // namespace dms::apiclient::auth
