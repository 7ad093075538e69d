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

}  // namespace

Middleware TokenMiddleware(auth::AutherPtr auther, std::string userId, std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), userId = std::move(userId), skippers = std::move(skippers)](
             const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo&,
             const UnaryHandler& handler) -> UnaryReply {
    for (const auto& skip : skippers) {
      if (skip && skip(ctx)) return handler(ctx, req);
    }
    const Metadata* md = ctx.IncomingMetadata();
    if (md == nullptr) return refuse("无法获取元数据");
    const std::string project = first(*md, kProjectKey);
    const std::string token = first(*md, kAuthorizationKey);
    if (token.empty()) return refuse("元数据中无Token认证信息");
    logger::WithContext(ctx).Debugf("RPC token check for project [%s]", project);

    auto claims = auther->ParseUserID(ctx, token);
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
