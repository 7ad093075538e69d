/*
 * Sends two kinds of write to the driver service, with the project as call metadata, and decodes
 * the reply's result into the caller's target. BatchCommand leaves the sequence to
 * call::CreateKind, while ChangeCommand carries out its own steps in its own order. Both reach the
 * stub through drivers.
 */
#include "apiclient/driver_methods.h"

#include "apiclient/call.h"
#include "apiclient/driver_holder.h"

namespace dms::apiclient {

namespace {
using DS = driver::DriverServiceClient;
// Returns a callable, so the stub is taken only when the callable is run. It captures c by
// reference and must not outlive it.
auto drivers(Client& c) {
  return [&c] { return call::Stub(c.DriverClient, &driver::Client::GetDriverServiceClient); };
}
}  // namespace

Error BatchCommand(Client& c, const Context& ctx, const std::string& projectId, Arg data, Target result) {
  const call::Md md = call::ProjectMd(projectId);
  auto r = call::CreateKind(ctx, drivers(c), &DS::BatchCommand, &md, data, "marshal 插入数据为空");
  if (r.err) return r.err;
  return call::DecodeWrite(result, r.value().result());
}

Error ChangeCommand(Client& c, const Context& ctx, const std::string& projectId, const std::string& id, Arg data,
                    Target result) {
  // Unlike the other updates, the stub comes before the test of the data.
  if (id.empty()) return call::Fail(call::kIdEmpty);
  // This may dial, so with both a failed connection and absent data the caller sees the connection
  // error.
  auto s = drivers(c)();
  if (s.err) return s.err;
  if (!data.Present()) return call::Fail(call::kUpdateAbsent);
  auto d = data.Encode();
  // The caller gets this fixed text, not the encoder's own error.
  if (d.err) return call::Fail("marshal 更新数据为空");
  ::api::UpdateRequest req;
  req.set_id(id);
  req.set_data(d.value());
  const call::Md md = call::ProjectMd(projectId);
  auto r = call::Call(ctx, &md, s.value(), &DS::ChangeCommand, req);
  if (r.err) return r.err;
  return call::DecodeWrite(result, r.value().result());
}

}  // namespace dms::apiclient
