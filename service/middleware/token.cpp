#include <atomic>
#include <memory>
#include <optional>

#include "service/middleware/middleware.h"
#include "service/redisdb/loop.h"

namespace dms::middleware {

namespace {
// Left by a check that passed in the head pass, so the full pass does not ask the token service again.
constexpr std::string_view kCheckedKey = "service/token-checked";
// The answer of the token service, asked before the pass (see httpx::Prefetch).
constexpr std::string_view kClaimsKey = "service/token-claims";
using Claims = Result<auth::UserClaims>;
}  // namespace

httpx::Handler TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                               std::vector<SkipperFunc> skippers) {
  // The blacklist in Redis is asked before the pass, with no thread waiting for it; the check itself then runs on
  // the I/O thread. Only a token service that cannot ask that way sends the pass to the worker pool.
  auto wanted = [skippers](const httpx::Ctx& c) {
    return c.Get(kCheckedKey) == nullptr && c.Get(kClaimsKey) == nullptr && !SkipHandler(c, skippers);
  };
  auto blocks = [wanted](const httpx::Ctx& c) { return wanted(c) && !httpx::GetToken(c).empty(); };
  auto prefetch = [auther, wanted](httpx::Ctx& c, std::function<void()> resume) {
    if (!wanted(c)) return false;
    const std::string token = httpx::GetToken(c);
    if (token.empty()) return false;
    // The answer lands in a slot of its own, which goes into the Ctx only from this thread; of the callback and
    // this step, whichever comes second knows whether to resume (0: starting, 1: answered, 2: returned).
    auto slot = std::make_shared<std::optional<Claims>>();
    auto state = std::make_shared<std::atomic<int>>(0);
    // A blacklist in Redis is then asked over this I/O thread's own connection, and answers on this thread.
    redisdb::LoopScope on_loop(c.Loop());
    const bool started = auther->ParseUserIDAsync(c.RequestContext(), token, [slot, state, resume](Claims r) {
      slot->emplace(std::move(r));
      if (state->exchange(1) == 2) resume();
    });
    if (!started) return false;
    c.Set(std::string(kClaimsKey), slot);
    return state->exchange(2) != 1;  // answered already (a token that does not parse): nothing to wait for
  };
  // Known before the pass: no token, or one the token service has refused. The check then answers the request
  // itself, so the route's handlers behind it do not send the pass to the worker pool.
  auto refuses = [skippers](const httpx::Ctx& c) {
    if (c.Get(kCheckedKey) != nullptr || SkipHandler(c, skippers)) return false;
    if (httpx::GetToken(c).empty()) return true;
    const auto* asked = c.GetAs<std::shared_ptr<std::optional<Claims>>>(kClaimsKey);
    return asked != nullptr && (*asked)->has_value() && static_cast<bool>((**asked)->err);
  };
  return httpx::InlineUnless(
      std::move(blocks),
      [auther = std::move(auther), user_id = std::move(user_id), skippers = std::move(skippers)](httpx::Ctx& c) {
        if (SkipHandler(c, skippers) || c.Get(kCheckedKey) != nullptr) {
          c.Next();
          return;
        }
        const std::string project = httpx::GetProjectID(c);
        const std::string token = httpx::GetToken(c);
        if (token.empty()) {
          httpx::ResError(c, errors::ErrNotToken);
          return;
        }
        const auto* asked = c.GetAs<std::shared_ptr<std::optional<Claims>>>(kClaimsKey);
        Claims claims = asked != nullptr && (*asked)->has_value() ? std::move(***asked)
                                                                  : auther->ParseUserID(c.RequestContext(), token);
        if (claims.err) {
          httpx::ResError(c, claims.err);
          return;
        }
        if (claims.value().Custom.TokenType == auth::kTokenTypeSpm) {
          auto issued = auther->GenerateToken(c.RequestContext(), auth::Custom{std::string(auth::kTokenTypeProject)},
                                              project, user_id);
          if (issued.err) {
            httpx::ResError(c, issued.err);
            return;
          }
          // Only the handlers behind this one see the exchanged token; the answer does not carry it.
          c.SetRequestHeader("Authorization", issued.value()->GetTokenType() + " " + issued.value()->GetAccessToken());
          c.Set(std::string(auth::kCheckedTokenKey),
                auth::CheckedToken{
                    issued.value()->GetAccessToken(),
                    auth::UserClaims{auth::Custom{std::string(auth::kTokenTypeProject)}, project, user_id}});
        } else if (claims.value().ProjectID != project) {
          httpx::ResError(c, errors::ErrNoPerm);
          return;
        } else {
          c.Set(std::string(auth::kCheckedTokenKey), auth::CheckedToken{token, std::move(claims.value())});
        }
        if (c.BodyPending()) c.Set(std::string(kCheckedKey), true);
        c.Next();
      },
      std::move(prefetch), std::move(refuses));
}

}  // namespace dms::middleware
