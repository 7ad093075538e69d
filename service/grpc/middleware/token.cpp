#include <any>
#include <string>

#include "service/grpc/middleware/middleware.h"
#include "service/grpc/status/status.h"
#include "service/logger/logger.h"

namespace dms::grpcserver::middleware {

namespace {

constexpr std::string_view kAuthorizationKey = "authorization";
constexpr std::string_view kProjectKey = "x-request-project";

UnaryReply refuse(const std::string& text) {
  return {nullptr, NewStatusError(grpc::StatusCode::UNAUTHENTICATED, text)};
}

std::string first(const Metadata& md, std::string_view key) {
  auto it = md.find(std::string(key));
  return it == md.end() ? std::string() : it->second;
}

bool skipped(const Context& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const auto& skip : skippers) {
    if (skip && skip(ctx)) return true;
  }
  return false;
}

using Claims = Result<auth::UserClaims>;

// The token service's answer asked before the call was queued, left by TokenPrefetch. Only the server sets it: no
// caller can put a value into a call's context.
constexpr std::string_view kPrefetchedKey = "grpc.token-claims";
struct Prefetched {
  std::string token;
  Claims claims;
};

}  // namespace

UnaryPrefetch TokenPrefetch(auth::AutherPtr auther, std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), skippers = std::move(skippers)](const Context& ctx,
                                                                      std::function<void(Context)> queue) {
    const Metadata* md = ctx.IncomingMetadata();
    const std::string token = md == nullptr ? std::string() : first(*md, kAuthorizationKey);
    // Refused or passed without a lookup: the check decides that on its own.
    if (token.empty() || skipped(ctx, skippers)) return queue(ctx);
    // The answer is handed to the pool with the call (the pool's queue orders it); `queue` only submits.
    const bool started = auther->ParseUserIDAsync(ctx, token, [ctx, token, queue](Claims r) {
      queue(ctx.WithValue(std::string(kPrefetchedKey), Prefetched{token, std::move(r)}));
    });
    if (!started) queue(ctx);
  };
}

Middleware TokenMiddleware(auth::AutherPtr auther, std::string userId, std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), userId = std::move(userId), skippers = std::move(skippers)](
             const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo&,
             const UnaryHandler& handler) -> UnaryReply {
    if (skipped(ctx, skippers)) return handler(ctx, req);
    const Metadata* md = ctx.IncomingMetadata();
    if (md == nullptr) return refuse("无法获取元数据");
    const std::string project = first(*md, kProjectKey);
    const std::string token = first(*md, kAuthorizationKey);
    if (token.empty()) return refuse("元数据中无Token认证信息");
    logger::WithContext(ctx).Debugf("RPC token check for project [%s]", project);

    const auto* asked = std::any_cast<Prefetched>(ctx.Value(kPrefetchedKey));  // null without a value
    Claims claims = asked != nullptr && asked->token == token ? asked->claims : auther->ParseUserID(ctx, token);
    if (claims.err) return refuse(claims.err.Text());
    const auth::TokenType& kind = claims.value().Custom.TokenType;

    if (kind == auth::kTokenTypeSpm) {
      // An empty project is passed on: the handlers behind this check refuse a call without a project themselves.
      auto exchanged_token =
          auther->GenerateToken(ctx, auth::Custom{std::string(auth::kTokenTypeProject)}, project, userId);
      if (exchanged_token.err) return refuse(exchanged_token.err.Text());
      const std::string issued = exchanged_token.value()->GetAccessToken();
      Context exchanged =
          ctx.WithIncomingMetadata(
                 Metadata{{std::string(kProjectKey), project}, {std::string(kAuthorizationKey), issued}})
              .WithValue(std::string(auth::kCheckedTokenKey),
                         auth::CheckedToken{issued, auth::UserClaims{auth::Custom{std::string(auth::kTokenTypeProject)},
                                                                     project, userId}});
      return handler(exchanged, req);
    }
    if (kind == auth::kTokenTypeProject) {
      if (project.empty()) return refuse("元数据中无项目id信息");
      if (claims.value().ProjectID != project) return refuse("元数据中项目id与认证中项目id不一致");
      // The handler reads the caller from here instead of asking the blacklist again.
      return handler(ctx.WithValue(std::string(auth::kCheckedTokenKey), auth::CheckedToken{token, claims.value()}),
                     req);
    }
    return refuse("未知token类型");
  };
}

}  // namespace dms::grpcserver::middleware
