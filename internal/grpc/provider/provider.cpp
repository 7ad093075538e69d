#include "internal/grpc/provider/provider.h"

#include <utility>

#include "apiclient/api/status.h"
#include "apiclient/metadata/metadata.h"
#include "internal/codes/codes.h"
#include "internal/grpc/provider/peer_hosts.h"
#include "internal/grpc/provider/row_reads.h"
#include "service/grpc/interceptor/interceptor.h"
#include "service/logger/logger.h"

namespace dms::internal::provider {
namespace {

using model::StreamKind;

void ok(pb::Response* reply) {
  reply->set_status(true);
  reply->set_code(200);
}

template <class T>
Error decode(const std::string& data, T& out) {
  return json::Unmarshal(data, out);
}

const flow::TriggerType kServiceTrigger = "service";

// The host a call or stream comes from.
std::string hostOf(const Context& ctx) { return PeerHost(ctx.StringValue(grpcserver::kPeerKey)); }

Error permissionDenied(const std::string& text) {
  return apiclient::api::NewStatusError(grpc::StatusCode::PERMISSION_DENIED, text);
}

Error exhausted(const std::string& text) {
  return apiclient::api::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
}

// The busy answer of a project whose queue on the command road is full goes out as RESOURCE_EXHAUSTED.
Error commandError(Error err) {
  if (codes::IsProjectBusy(err)) return exhausted(err.Text());
  return err;
}

}  // namespace

DriverProvider::DriverProvider(Deps d, auth::Auther& auth, bll::Commands& commands)
    : d_(d), auth_(auth), commands_(commands) {
  if (d_.Hosts == nullptr) {
    own_hosts_ = std::make_unique<PeerHosts>();
    d_.Hosts = own_hosts_.get();
  }
}

DriverProvider::~DriverProvider() = default;

Result<DriverProvider::Caller> DriverProvider::caller(const Context& ctx) {
  // Read from our context, where the host's token check may have put an exchanged token.
  Result<apiclient::metadata::MetaData> md = apiclient::metadata::GetMetaData(ctx);
  if (md.err) return md.err;
  if (md.value().Token.empty()) return errors::Plain("无Token认证信息");
  // The host's token check has just passed this token: its holder is taken from there, without a second lookup.
  std::string user;
  if (const auth::UserClaims* checked = auth::CheckedClaims(ctx.Value(auth::kCheckedTokenKey), md.value().Token)) {
    user = checked->UserID;
  } else {
    Result<auth::UserClaims> claims = auth_.ParseUserID(ctx, md.value().Token);
    if (claims.err) return claims.err;
    user = std::move(claims.value().UserID);
  }
  if (md.value().ProjectId.empty()) return errors::Plain("无项目信息");
  return Caller{std::move(user), std::move(md.value().ProjectId)};
}

namespace {

// The request's `data` as a command or a batch: decodable, with an object (or null) for params.
template <class T>
Error decodeRequest(const std::string& data, T& out) {
  Error err = json::Unmarshal(data, out);
  if (!err) err = out.Validate();
  if (err) return errors::Plain(errors::Sprintf("unmarshal req data err,%s", err.Text()));
  return nullptr;
}

// Puts the JSON of `value` into the reply.
template <class T>
Error answer(const T& value, ::api::Response* reply) {
  Result<std::string> text = json::Marshal(value);
  if (text.err) return errors::Plain(errors::Sprintf("marshal run result err,%s", text.err.Text()));
  reply->set_status(true);
  reply->set_code(200);
  reply->set_result(std::move(text.value()));
  return nullptr;
}

}  // namespace

void DriverProvider::ChangeCommandAsync(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply,
                                        std::function<void(Error)> done) {
  Result<Caller> who = caller(ctx);
  if (who.err) return done(who.err);
  entity::Command cmd;
  if (Error err = decodeRequest(req.data(), cmd)) return done(err);
  const bll::Caller from{
      .TriggerType = kServiceTrigger, .ClientIp = "", .UserId = who.value().UserId, .ProjectId = who.value().ProjectId};
  commands_.Run(ctx, from, cmd, [reply, done = std::move(done)](Result<json::Value> result) {
    if (result.err) return done(commandError(result.err));
    done(answer(result.value(), reply));
  });
}

void DriverProvider::BatchCommandAsync(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply,
                                       std::function<void(Error)> done) {
  Result<Caller> who = caller(ctx);
  if (who.err) return done(who.err);
  entity::BatchRunConfig cfg;
  if (Error err = decodeRequest(req.data(), cfg)) return done(err);
  // Refused here, before the road: the road refuses a batch after its table check and with the batch's audit entry.
  if (Error err = bll::CheckRetry(cfg.Command.Retry)) return done(err);
  const bll::Caller from{
      .TriggerType = kServiceTrigger, .ClientIp = "", .UserId = who.value().UserId, .ProjectId = who.value().ProjectId};
  commands_.BatchRun(ctx, from, cfg, [reply, done = std::move(done)](Result<std::string> id) {
    if (id.err) return done(commandError(id.err));
    done(answer(id.value(), reply));
  });
}

Error DriverProvider::ChangeCommand(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response* reply) {
  return bll::Wait<bool>([&](bll::Done<bool> d) {
           ChangeCommandAsync(ctx, req, reply, [d = std::move(d)](Error err) { d(err ? Result<bool>(err) : true); });
         })
      .err;
}

Error DriverProvider::BatchCommand(const Context& ctx, const ::api::CreateRequest& req, ::api::Response* reply) {
  return bll::Wait<bool>([&](bll::Done<bool> d) {
           BatchCommandAsync(ctx, req, reply, [d = std::move(d)](Error err) { d(err ? Result<bool>(err) : true); });
         })
      .err;
}

Error DriverProvider::checkProjectHost(const std::string& host, const std::string& projectId) const {
  if (d_.Hosts->RecentAny(projectId, host)) return nullptr;
  return permissionDenied(
      errors::Sprintf("主机 %s 没有(近5分钟内也没有)项目 %s 中已注册驱动实例的连接,拒绝该调用", host, projectId));
}

Error DriverProvider::checkTableHost(const std::string& host, const std::string& projectId,
                                     const std::string& tableId) const {
  if (d_.Routes != nullptr) {
    for (const std::string& id : d_.Routes->Servers(projectId, tableId)) {
      if (d_.Hosts->Recent(projectId, host, id)) return nullptr;
    }
  }
  return permissionDenied(errors::Sprintf(
      "主机 %s 没有(近5分钟内也没有)项目 %s 中服务表 %s 的驱动实例的连接,拒绝该调用", host, projectId, tableId));
}

Error DriverProvider::HealthCheck(const Context& ctx, const pb::HealthCheckRequest& req,
                                  pb::HealthCheckResponse* reply) {
  logger::Debugf("收到服务 %s 健康检查心跳", req.service());
  Result<model::ServicePtr> e = d_.Service->GetServiceById(req.service());
  // Another host learns nothing of the instance, and its queued errors stay for the instance's own heartbeat.
  if (!e.err && !d_.Hosts->Holds(e.value()->Meta.ProjectId, hostOf(ctx), req.service())) e = model::NotFoundError();
  if (e.err) {
    logger::Errorf("健康检查服务 %s 错误 %s", req.service(), e.err.Text());
    reply->set_status(pb::HealthCheckResponse::SERVICE_UNKNOWN);
    pb::Error* h = reply->add_errors();
    h->set_code(pb::Error::Health);
    h->set_message(e.err.Text());
    return nullptr;
  }
  reply->set_status(pb::HealthCheckResponse::SERVING);
  for (auto& q : d_.Errors->Get(e.value()->Meta.ProjectId, req.service())) *reply->add_errors() = std::move(q);
  return nullptr;
}

Error DriverProvider::Event(const Context& ctx, const pb::Request& req, pb::Response* reply) {
  const std::string host = hostOf(ctx);
  if (Error err = checkProjectHost(host, req.project())) return err;
  entitys::DriverEvent ev;
  if (Error err = decode(req.data(), ev)) return err;
  if (Error err = checkTableHost(host, req.project(), ev.Table)) return err;
  if (Error err = d_.Events->Handler(ctx, req.project(), ev)) return err;
  ok(reply);
  return nullptr;
}

Error DriverProvider::CommandLog(const Context& ctx, const pb::Request& req, pb::Response* reply) {
  if (Error err = checkProjectHost(hostOf(ctx), req.project())) return err;
  entity::Log log;
  if (Error err = decode(req.data(), log)) return err;
  if (Error err = d_.CommandLogs->Handler(ctx, req.project(), log)) return err;
  ok(reply);
  return nullptr;
}

Error DriverProvider::UpdateTableData(const Context& ctx, const pb::Request& req, pb::Response* reply) {
  const std::string host = hostOf(ctx);
  if (Error err = checkProjectHost(host, req.project())) return err;
  entity::DriverTableData update;
  if (Error err = decode(req.data(), update)) return err;
  if (Error err = checkTableHost(host, req.project(), update.TableID)) return err;
  Result<json::Value> answer = d_.TableData->UpdateTableData(ctx, req.project(), update);
  if (answer.err) return answer.err;
  Result<std::string> text = json::Marshal(answer.value());
  if (text.err) return text.err;
  ok(reply);
  reply->set_result(std::move(text.value()));
  return nullptr;
}

void DriverProvider::underShares(const Context& ctx, const std::string& projectId, std::function<Error()> call,
                                 std::function<void(Error)> done) {
  if (d_.Calls == nullptr || d_.CallProjects == nullptr) return done(call());
  const std::string host = hostOf(ctx);
  // A host that may not call for the project takes no place of it.
  if (Error err = checkProjectHost(host, projectId)) return done(err);
  // A call whose caller gave up while it waited ends as the caller's context did.
  const auto ended = [ctx](const Error& err) {
    return apiclient::api::NewStatusError(
        ctx.Err() == ContextErr::kDeadlineExceeded ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
        err.Text());
  };
  bll::TaskRunner* runner = d_.Calls;
  // One wait: the project's turn, and within it the host's, so that no call holds a place while it waits for
  // another and one project's flood from a host leaves the other projects of that host their part.
  const bool entered = d_.CallProjects->Enter(
      ctx, projectId,
      [=](Result<bll::Share> p) {
        if (p.err) return done(ended(p.err));
        auto share = std::make_shared<bll::Share>(std::move(p.value()));
        auto task = [call, done, share] {
          Error err = call();
          share->Release();
          done(err);
        };
        if (!runner->TryGo(task)) task();
      },
      host);
  if (!entered) done(exhausted(errors::Sprintf("项目 %s 的驱动调用排队已满,请稍后重试", projectId)));
}

void DriverProvider::EventAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                                std::function<void(Error)> done) {
  underShares(
      ctx, req.project(), [this, ctx, &req, reply] { return Event(ctx, req, reply); }, std::move(done));
}

void DriverProvider::CommandLogAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                                     std::function<void(Error)> done) {
  underShares(
      ctx, req.project(), [this, ctx, &req, reply] { return CommandLog(ctx, req, reply); }, std::move(done));
}

void DriverProvider::UpdateTableDataAsync(const Context& ctx, const pb::Request& req, pb::Response* reply,
                                          std::function<void(Error)> done) {
  underShares(
      ctx, req.project(), [this, ctx, &req, reply] { return UpdateTableData(ctx, req, reply); }, std::move(done));
}

template <StreamKind K>
Error DriverProvider::serve(const std::shared_ptr<ServerStreamOf<K>>& s) {
  constexpr const char* kName = model::StreamTraits<K>::kName;
  Result<metadata::MetaData> md = metadata::GetMetaData(s->Context());
  if (md.err) return md.err;
  const metadata::MetaData meta = std::move(md.value());
  logger::Debugf("%s stream连接信息: %+v", kName, metadata::Describe(meta));
  // Read now: once the stream has started, its context keeps no values.
  std::string host = hostOf(s->Context());

  // Only an instance with a row of this driver type may take its streams. The read ends with the stream, and the
  // stream waits for it without a thread; the instance's other streams that come meanwhile share it.
  s->Defer();
  // The headers go before the attach: a stream its driver gave up before the server got to it (a reconnecting
  // driver's old stream, say) learns so there and never enters the registry, where its end would remove the entry
  // of the driver's newer streams.
  d_.Rows->Read(s->Context(), meta.ProjectId, meta.ServiceId, [this, s, meta, host](RowReads::Row row) {
    s->SendHeaders(
        [this, s, meta, host, row = std::move(row)](bool) { s->OperationReturned(attach<K>(s, meta, host, row)); });
  });
  return nullptr;
}

template <StreamKind K>
Error DriverProvider::attach(const std::shared_ptr<ServerStreamOf<K>>& s, const metadata::MetaData& meta,
                             const std::string& host, const Result<std::optional<InstanceRow>>& row) {
  if (row.err) {
    // Too many reads waiting: refused as a busy server, which the driver retries.
    if (errors::Is(row.err, ErrRowReadsBusy)) return row.err;
    return errors::Plain(errors::Sprintf("查询实例错误,%s", row.err.Text()));
  }
  if (!row.value()) {
    return apiclient::api::NewStatusError(grpc::StatusCode::NOT_FOUND,
                                          errors::Sprintf("驱动实例 %s 不存在", meta.ServiceId));
  }
  if (row.value()->DriverType != meta.DriverId) {
    return apiclient::api::NewStatusError(
        grpc::StatusCode::NOT_FOUND, errors::Sprintf("驱动实例 %s 的驱动类型不是 %s", meta.ServiceId, meta.DriverId));
  }
  const std::string& group = row.value()->GroupId;

  // A stream that was still being set up when its connection's entry went is ended like that entry's streams; one
  // of an id that another project has connected is refused.
  auto handle = std::make_shared<GrpcStreamHandle<K>>(s);
  Result<model::ServicePtr> added = d_.Service->Add<K>(meta, handle, s->Opened());
  if (added.err) {
    if (errors::Is(added.err, model::ErrOtherProject)) {
      Result<model::ServicePtr> live = d_.Service->GetServiceById(meta.ServiceId);
      logger::Warnf("驱动实例 %s 已由项目 %s 连接,拒绝项目 %s 的%s stream", meta.ServiceId,
                    live.err ? std::string() : live.value()->Meta.ProjectId, meta.ProjectId,
                    model::StreamTraits<K>::kName);
    }
    return added.err;
  }
  model::ServicePtr entry = std::move(added.value());
  PeerHosts* hosts = d_.Hosts;
  hosts->Joined(meta.ProjectId, host, meta.ServiceId);
  // A row without a group has nothing to distribute.
  if constexpr (K == StreamKind::kStart) {
    if (!group.empty()) {
      std::string id = meta.ServiceId;
      d_.Reloader->ReloadInBackground(meta.ProjectId, group, id, false, [id](Error err) {
        if (err) logger::Errorf("start steam conn %s,reload数据错误,%s", id, err.Text());
      });
    }
  }
  GroupReloader* reloader = d_.Reloader;
  model::DriverService* reg = d_.Service;
  // The end keeps the handle, not only its address: a handle freed meanwhile could lend its address to a newer
  // stream's, whose entry this end would then remove.
  s->Start({
      // The correlator hands the reply over without waiting, so this never blocks the read loop.
      .on_message = [entry](model::ReplyOf<K> m) { entry->Correlator<K>().Result(std::move(m)); },
      .on_end =
          [entry, handle, reg, reloader, group, hosts, host](Error) {
            const std::string& id = entry->Meta.ServiceId;
            logger::Debugf("清空%s %s 缓存流", model::StreamTraits<K>::kName, id);
            const auto d = reg->Detach<K>(entry, handle.get());
            hosts->Left(entry->Meta.ProjectId, host, id);
            if constexpr (K == StreamKind::kStart) {
              // A start stream that a newer one replaced leaves the reload to the newer one's attach.
              if (d != model::DriverService::Detached::kReplaced && !group.empty()) {
                reloader->ReloadInBackground(entry->Meta.ProjectId, group, id, true, [id](Error err) {
                  if (err) logger::Errorf("清空start %s 缓存流后,重载配置错误, %s", id, err.Text());
                });
              }
            }
          },
  });
  return nullptr;
}

Error DriverProvider::SchemaStream(const std::shared_ptr<DriverService_SchemaStreamServer>& s) {
  return serve<StreamKind::kSchema>(s);
}
Error DriverProvider::StartStream(const std::shared_ptr<DriverService_StartStreamServer>& s) {
  return serve<StreamKind::kStart>(s);
}
Error DriverProvider::RunStream(const std::shared_ptr<DriverService_RunStreamServer>& s) {
  return serve<StreamKind::kRun>(s);
}
Error DriverProvider::WriteTagStream(const std::shared_ptr<DriverService_WriteTagStreamServer>& s) {
  return serve<StreamKind::kWriteTag>(s);
}
Error DriverProvider::BatchRunStream(const std::shared_ptr<DriverService_BatchRunStreamServer>& s) {
  return serve<StreamKind::kBatchRun>(s);
}
Error DriverProvider::DebugStream(const std::shared_ptr<DriverService_DebugStreamServer>& s) {
  return serve<StreamKind::kDebug>(s);
}

}  // namespace dms::internal::provider
