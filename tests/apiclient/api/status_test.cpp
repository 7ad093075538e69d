// Status errors both ways, and the client stubs of every platform service.
#include "apiclient/api/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/api/api.h"
#include "apiclient/core/core.h"
#include "apiclient/dataservice/dataservice.h"
#include "apiclient/driver/server.h"
#include "apiclient/engine/engine.h"
#include "apiclient/flow/flow.h"
#include "apiclient/report/report.h"
#include "apiclient/spm/spm.h"
#include "apiclient/warning/warning.h"

namespace dms::apiclient::api {
namespace {

// Runs every kind of Error through ToStatus and CodeOf, which must agree on the code, then goes
// the other way with FromStatus. An error that holds no status becomes UNKNOWN with its own text
// as the message.
TEST(StatusError, ToStatusAndBack) {
  struct Case {
    const char* name;
    Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // Used bare and wrapped below. Bare, the message is just the description; wrapped, it is the
  // whole error text, with the "rpc error: code = ..." form after the wrapper's words.
  const Error status = NewStatusError(grpc::StatusCode::DATA_LOSS, "无法获取元数据");
  const std::vector<Case> cases = {
      {"no error", nullptr, grpc::StatusCode::OK, ""},
      {"status error", status, grpc::StatusCode::DATA_LOSS, "无法获取元数据"},
      {"wrapped status keeps its code", errors::Wrap(status, "请求错误"), grpc::StatusCode::DATA_LOSS,
       "请求错误: rpc error: code = DataLoss desc = 无法获取元数据"},
      {"plain error", errors::Plain("查询实例错误,boom"), grpc::StatusCode::UNKNOWN, "查询实例错误,boom"},
      {"response error", errors::New400Response(130010012, "未找到运行的驱动服务"), grpc::StatusCode::UNKNOWN,
       "未找到运行的驱动服务"},
  };
  for (const auto& c : cases) {
    grpc::Status st = ToStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    EXPECT_EQ(CodeOf(c.err), c.code) << c.name;
  }

  // An OK status turns into an empty Error, the mirror of the nullptr case in the table.
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
  Error back = FromStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(CodeOf(back), grpc::StatusCode::UNAVAILABLE);
  // A code outside the enum is printed by number.
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");

  // Details travel both ways, also through a wrapping error.
  const Error detailed = NewStatusError(grpc::StatusCode::INTERNAL, "unknown request error", "\x08\x0d");
  // The wrapper carries no details itself, so the second check holds only if ToStatus looks
  // through it to the status error inside.
  EXPECT_EQ(ToStatus(detailed).error_details(), "\x08\x0d");
  EXPECT_EQ(ToStatus(errors::Wrap(detailed, "调用失败")).error_details(), "\x08\x0d");
  Error round = FromStatus(ToStatus(detailed));
  // Asserted before the dereference below: the error must come back as a StatusError, not as plain
  // text.
  ASSERT_NE(round.As<StatusError>(), nullptr);
  EXPECT_EQ(round.As<StatusError>()->Details(), "\x08\x0d");
}

TEST(Stubs, BuildOnAConnectionWithoutCalling) {
  // Nothing listens here; building a stub makes no call.
  auto conn = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  // gRPC channels connect lazily, so every factory can return a stub although no server exists.
  EXPECT_NE(core::NewAppServiceClient(conn), nullptr);
  EXPECT_NE(core::NewBackupServiceClient(conn), nullptr);
  EXPECT_NE(spm::NewUserServiceClient(conn), nullptr);
  EXPECT_NE(dataservice::NewDataServiceClient(conn), nullptr);
  EXPECT_NE(engine::NewEngineServiceClient(conn), nullptr);
  EXPECT_NE(flow::NewFlowServiceClient(conn), nullptr);
  EXPECT_NE(report::NewReportServiceClient(conn), nullptr);
  EXPECT_NE(warning::NewWarnServiceClient(conn), nullptr);
  EXPECT_NE(driver::NewDriverServiceClient(conn), nullptr);

  // An unreachable peer gives the transport error and no reply.
  auto stub = core::NewTableDataServiceClient(conn);
  grpc::ClientContext ctx;
  // Bounds the test. A gRPC call fails fast by default when the connection is refused, so
  // UNAVAILABLE is expected well before these five seconds are over.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  core::pb::GetOrDeleteDataRequest req;
  pb::Response resp;
  grpc::Status st = stub->Get(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace dms::apiclient::api
