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

// The stubs come with a share of their holder, so a fetch keeps what it uses alive.
using SpmUserGetter = std::function<Result<std::shared_ptr<spm::UserServiceClient>>()>;
using CoreAppGetter = std::function<Result<std::shared_ptr<core::AppServiceClient>>()>;
using SystemTime = std::chrono::system_clock::time_point;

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
  // `deadline`.
  [[nodiscard]] Result<std::string> Token(SystemTime deadline = SystemTime::max());

 private:
  Result<auth::Token> getToken(SystemTime deadline);
  void fetch();

  const config::Config cfg_;
  const Now now_;
  SpmUserGetter spm_;
  CoreAppGetter core_;

  std::mutex lock_;
  std::condition_variable done_;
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
  Result<std::map<std::string, std::string>> GetRequestMetadata(std::string_view method,
                                                                const std::multimap<std::string, std::string>& outgoing,
                                                                SystemTime deadline) override;
  bool RequireTransportSecurity() const { return false; }

 private:
  GetAuthClient f;
};

}  // namespace dms::apiclient::auth
