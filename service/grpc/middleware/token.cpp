#include "apiclient/api/status.h"
#include "apiclient/metadata/metadata.h"
#include "service/grpc/middleware/middleware.h"
#include "service/logger/logger.h"

namespace dms::grpcserver::middleware {

namespace api = apiclient::api;
namespace md = apiclient::metadata;

namespace {

UnaryReply refuse(const std::string& text) {
  return {nullptr, api::NewStatusError(grpc::StatusCode::UNAUTHENTICATED, text)};
}

}  // namespace

Middleware TokenMiddleware(auth::AutherPtr auther, std::string userId, std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), userId = std::move(userId), skippers = std::move(skippers)](
             const Context& ctx, const google::protobuf::Message& req, const UnaryServerInfo&,
             const UnaryHandler& handler) -> UnaryReply {
    for (const auto& skip : skippers) {
      if (skip && skip(ctx)) return handler(ctx, req);
    }
    auto meta = md::GetMetaData(ctx);
    if (meta.err) return refuse(meta.err.Text());
    const std::string& project = meta.value.ProjectId;
    if (meta.value.Token.empty()) return refuse("元数据中无Token认证信息");
    logger::WithContext(ctx).Debugf("RPC token check for project [%s]", project);

    auto claims = auther->ParseUserID(ctx, meta.value.Token);
    if (claims.err) return refuse(claims.err.Text());
    const auth::TokenType& kind = claims.value.Custom.TokenType;

    if (kind == auth::kTokenTypeSpm) {
      // Without a project the exchanged token would be bound to no project at all.
      if (project.empty()) return refuse("元数据中无项目id信息");
      auto token = auther->GenerateToken(ctx, auth::Custom{std::string(auth::kTokenTypeProject)}, project, userId);
      if (token.err) return refuse(token.err.Text());
      Context exchanged =
          md::GetGrpcInContext(ctx, {{std::string(md::kProjectKey), project},
                                     {std::string(md::kAuthorizationKey), token.value->GetAccessToken()}});
      return handler(exchanged, req);
    }
    if (kind == auth::kTokenTypeProject) {
      if (project.empty()) return refuse("元数据中无项目id信息");
      if (claims.value.ProjectID != project) return refuse("元数据中项目id与认证中项目id不一致");
      return handler(ctx, req);
    }
    return refuse("未知token类型");
  };
}

}  // namespace dms::grpcserver::middleware
