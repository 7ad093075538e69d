// The steps shared by the typed methods over the services other than core: stub, call, reply check and decoding.
// For the method files of this folder only.
#pragma once

#include <grpcpp/grpcpp.h>

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.pb.h"
#include "apiclient/api/status.h"
#include "apiclient/client.h"
#include "apiclient/conn/conn.h"
#include "apiclient/core_methods.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace dms::apiclient::call {

using Md = std::map<std::string, std::string>;

inline const std::string kIdEmpty = "id为空";
inline const std::string kUpdateAbsent = "更新数据为空";
inline const std::string kCreateAbsent = "插入数据为空";
inline const std::string kStubText = "获取客户端错误,";
inline const std::string kCallText = "请求错误, ";

inline Error Fail(std::string message) { return apiclient::errors::New(std::move(message)); }

inline Md ProjectMd(const std::string& projectId) {
  return {{std::string(metadata::kProjectKey), projectId.empty() ? std::string("default") : projectId}};
}

// The holder's stub; a missing holder reads as one without the stub.
template <class H, class S>
Result<conn::Stub<S>> Stub(const std::shared_ptr<H>& holder, Result<conn::Stub<S>> (H::*get)(),
                           const std::string& text = kStubText) {
  if (!holder) return Result<conn::Stub<S>>(Fail(text + "客户端是空"));
  auto r = ((*holder).*get)();
  if (r.err) return Result<conn::Stub<S>>(Fail(text + r.err.Text()));
  return r;
}

template <class S, class Req, class Resp>
using Rpc = grpc::Status (S::*)(grpc::ClientContext*, const Req&, Resp*);

// One unary call with `md` as the whole outgoing metadata, or with the caller's own when `md` is null.
template <class S, class Req, class Resp>
Error Invoke(const Context& ctx, const Md* md, const conn::Stub<S>& s, Rpc<S, Req, Resp> rpc, const Req& req,
             Resp* resp, const std::string& text = kCallText) {
  const grpc::Status st = s.Unary(md != nullptr ? metadata::GetGrpcContext(ctx, *md) : ctx, rpc, req, resp);
  if (!st.ok()) return Fail(text + api::FromStatus(st).Text());
  return nullptr;
}

// A reply with status false: the host's error with the reply's code, status 400 and its detail.
template <class Resp>
Error Refused(const Resp& resp) {
  return dms::errors::WrapResponseWithFieldText(nullptr, 400, "", resp.code(), std::any{},
                                                "响应不成功, " + resp.detail());
}

// The reply of a call whose status is true.
template <class S, class Req>
Result<::api::Response> Call(const Context& ctx, const Md* md, const conn::Stub<S>& s, Rpc<S, Req, ::api::Response> rpc,
                             const Req& req) {
  ::api::Response resp;
  if (Error err = Invoke(ctx, md, s, rpc, req, &resp)) return Result<::api::Response>(err);
  if (!resp.status()) return Result<::api::Response>(Refused(resp));
  return Result<::api::Response>(std::move(resp));
}

inline Error Decode(const Target& t, const std::string& raw) {
  if (Error err = t.Decode(raw)) return Fail("解析请求结果错误, " + err.Text());
  return nullptr;
}

// A write's answer: decoded when the caller gave a target, dropped otherwise.
inline Error DecodeWrite(const Target& t, const std::string& raw) {
  if (!t.Present()) return nullptr;
  return Decode(t, raw);
}

// The query kind: encode, stub, call, decode; the reply's count.
template <class GetStub, class S>
Result<int64_t> QueryKind(const Context& ctx, GetStub getStub, Rpc<S, ::api::QueryRequest, ::api::Response> rpc,
                          const std::string& projectId, const Arg& query, const Target& result) {
  auto q = query.Encode();
  if (q.err) return Result<int64_t>(Fail("序列化查询参数为空, " + q.err.Text()));
  Result<conn::Stub<S>> s = getStub();
  if (s.err) return Result<int64_t>(s.err);
  ::api::QueryRequest req;
  req.set_query(q.value());
  const Md md = ProjectMd(projectId);
  auto r = Call(ctx, &md, s.value(), rpc, req);
  if (r.err) return Result<int64_t>(r.err);
  if (Error err = Decode(result, r.value().result())) return Result<int64_t>(err);
  return Result<int64_t>(r.value().count());
}

// The Get kind: the reply's raw result, decoded as well when the caller gave a target. `md` null sends the
// caller's own metadata.
template <class GetStub, class S, class Req>
Result<std::string> GetKind(const Context& ctx, GetStub getStub, Rpc<S, Req, ::api::Response> rpc, const Req& req,
                            const std::string& id, const Md* md, const Target& result) {
  if (id.empty()) return Result<std::string>(Fail(kIdEmpty));
  Result<conn::Stub<S>> s = getStub();
  if (s.err) return Result<std::string>(s.err);
  auto r = Call(ctx, md, s.value(), rpc, req);
  if (r.err) return Result<std::string>(r.err);
  if (result.Present()) {
    if (Error err = Decode(result, r.value().result())) return Result<std::string>(err);
  }
  return Result<std::string>(r.value().result());
}

// The create kind: refuse an absent value, stub, encode (`encodeText` without the encoder's text), call, decode.
template <class GetStub, class S>
Result<::api::Response> CreateKind(const Context& ctx, GetStub getStub,
                                   Rpc<S, ::api::CreateRequest, ::api::Response> rpc, const Md* md,
                                   const Arg& createData, const std::string& encodeText) {
  if (!createData.Present()) return Result<::api::Response>(Fail(kCreateAbsent));
  Result<conn::Stub<S>> s = getStub();
  if (s.err) return Result<::api::Response>(s.err);
  auto d = createData.Encode();
  if (d.err) return Result<::api::Response>(Fail(encodeText));
  ::api::CreateRequest req;
  req.set_data(d.value());
  return Call(ctx, md, s.value(), rpc, req);
}

// A create in one project: the create kind under the project header, its result decoded into `result`.
template <class GetStub, class S>
Error CreateInProject(const Context& ctx, GetStub getStub, Rpc<S, ::api::CreateRequest, ::api::Response> rpc,
                      const std::string& projectId, const Arg& createData, const Target& result) {
  const Md md = ProjectMd(projectId);
  auto r = CreateKind(ctx, getStub, rpc, &md, createData, "序列化插入数据为空");
  if (r.err) return r.err;
  return DecodeWrite(result, r.value().result());
}

// The update kind in the order id, value, stub, encode.
template <class GetStub, class S>
Error UpdateKind(const Context& ctx, GetStub getStub, Rpc<S, ::api::UpdateRequest, ::api::Response> rpc, const Md* md,
                 const std::string& id, const Arg& updateData, const std::string& encodeText, const Target& result) {
  if (id.empty()) return Fail(kIdEmpty);
  if (!updateData.Present()) return Fail(kUpdateAbsent);
  Result<conn::Stub<S>> s = getStub();
  if (s.err) return s.err;
  auto d = updateData.Encode();
  if (d.err) return Fail(encodeText);
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(d.value());
  auto r = Call(ctx, md, s.value(), rpc, req);
  if (r.err) return r.err;
  return DecodeWrite(result, r.value().result());
}

}  // namespace dms::apiclient::call
