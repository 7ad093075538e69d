/*
 * Starts, resumes and fails flow jobs through the engine's stub. The project travels twice, in the
 * request body and as metadata, unchanged in both. Run and Resume encode their variables before
 * they take a stub, so variables that cannot be encoded never cause a dial. Each method then fills
 * a request, passes it to call::Invoke and returns its error as it is.
 */
#include "apiclient/engine_methods.h"

#include <google/protobuf/empty.pb.h>

#include "apiclient/call.h"
#include "apiclient/engine_holder.h"

namespace dms::apiclient {

namespace {

using ES = engine::EngineServiceClient;
// Goes to call::Invoke from Run, Resume and Fail alike.
const std::string kRunText = "流程执行错误,";

// Takes the stub at once, unlike a deferred getter, so each method decides where in its sequence a
// dial may happen.
Result<conn::Stub<ES>> engineStub(Client& c) {
  return call::Stub(c.FlowEngineClient, &engine::Client::GetDataServiceClient);
}

// The engine takes the project as given: no "default" for an empty one.
call::Md engineMd(const std::string& projectId) { return {{std::string(metadata::kProjectKey), projectId}}; }

}  // namespace

Result<std::unique_ptr<engine::pb::RunResponse>> Run(Client& c, const Context& ctx, const std::string& projectId,
                                                     const std::string& flowConfig, const std::string& elementB,
                                                     Arg variables) {
  using R = Result<std::unique_ptr<engine::pb::RunResponse>>;
  auto v = variables.Encode();
  if (v.err) return R(call::Fail("序列化变量错误," + v.err.Text()));
  auto s = engineStub(c);
  if (s.err) return R(s.err);
  engine::pb::RunRequest req;
  req.set_projectid(projectId);
  req.set_config(flowConfig);
  req.set_element(elementB);
  req.set_variables(v.value());
  const call::Md md = engineMd(projectId);
  // A local reply receives the call's output, so a failed call returns the error alone and no
  // partly filled response.
  engine::pb::RunResponse resp;
  if (Error err = call::Invoke(ctx, &md, s.value(), &ES::Run, req, &resp, kRunText)) return R(err);
  // Only the job is copied across; a caller that needs another reply field has to have it added
  // here.
  auto out = std::make_unique<engine::pb::RunResponse>();
  out->set_job(resp.job());
  return R(std::move(out));
}

Error Resume(Client& c, const Context& ctx, const std::string& projectId, const std::string& jobId,
             const std::string& elementId, Arg variables) {
  auto v = variables.Encode();
  if (v.err) return call::Fail("序列化变量错误," + v.err.Text());
  auto s = engineStub(c);
  if (s.err) return s.err;
  engine::pb::ResumeRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_variables(v.value());
  const call::Md md = engineMd(projectId);
  google::protobuf::Empty resp;
  return call::Invoke(ctx, &md, s.value(), &ES::Resume, req, &resp, kRunText);
}

// Tells the engine that an element of a job failed. It is separate from call::Fail, which builds a
// local error. The message is sent as plain text, so there is no encoding step to fail first.
Error Fail(Client& c, const Context& ctx, const std::string& projectId, const std::string& jobId,
           const std::string& elementId, const std::string& errMessage) {
  auto s = engineStub(c);
  if (s.err) return s.err;
  engine::pb::FailRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_errormessage(errMessage);
  const call::Md md = engineMd(projectId);
  google::protobuf::Empty resp;
  return call::Invoke(ctx, &md, s.value(), &ES::Fail, req, &resp, kRunText);
}

}  // namespace dms::apiclient
