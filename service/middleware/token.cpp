#include "service/middleware/middleware.h"

namespace dms::middleware {

namespace {
// Left by a check that passed in the head pass, so the full pass does not ask the token service again.
constexpr std::string_view kCheckedKey = "service/token-checked";
}  // namespace

httpx::Handler TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string user_id,
                               std::vector<SkipperFunc> skippers) {
  // Without a token the answer is a 401 at once; with one the check asks the blacklist in Redis, so only then does
  // the pass go to the worker pool.
  auto blocks = [skippers](const httpx::Ctx& c) {
    return c.Get(kCheckedKey) == nullptr && !SkipHandler(c, skippers) && !httpx::GetToken(c).empty();
  };
  return httpx::InlineUnless(std::move(blocks), [auther = std::move(auther), user_id = std::move(user_id),
                                                 skippers = std::move(skippers)](httpx::Ctx& c) {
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
    auto claims = auther->ParseUserID(c.RequestContext(), token);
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
    } else if (claims.value().ProjectID != project) {
      httpx::ResError(c, errors::ErrNoPerm);
      return;
    }
    if (c.BodyPending()) c.Set(std::string(kCheckedKey), true);
    c.Next();
  });
}

}  // namespace dms::middleware
