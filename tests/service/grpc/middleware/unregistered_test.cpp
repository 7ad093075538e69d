// The error conversion in a process where no service registered its failure replies (this binary links no
// service protocol): the call keeps the handler's error, which becomes its status.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/grpc/middleware/middleware.h"
#include "service/logger/logger.h"
#include "tests/support/error_matchers.h"

namespace dms::grpcserver::middleware {
namespace {

TEST(UnaryErrorWithoutReplies, KeepsTheHandlersError) {
  const auto dir = std::filesystem::temp_directory_path() / ("unregistered-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "zh.yaml") << "400: 请求错误\n";
  auto mw = UnaryError(dir.string());
  std::filesystem::remove_all(dir);
  ASSERT_OK(mw);
  const int64_t level = logger::GetLevel();
  logger::SetLevel(0);
  const Error boom = errors::Plain("boom");
  UnaryHandler h = [&](const Context&, const google::protobuf::Message&) -> UnaryReply { return {nullptr, boom}; };
  google::protobuf::Empty req;
  auto got = mw.value()(Context::Background(), req, UnaryServerInfo{nullptr, "/x.Service/Call"}, h);
  logger::SetLevel(level);
  EXPECT_EQ(got.reply, nullptr);
  EXPECT_TRUE(errors::Is(got.err, boom));
}

}  // namespace
}  // namespace dms::grpcserver::middleware
