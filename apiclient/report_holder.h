// The connection holder of the report service and the stubs it builds on each connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/config/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/holder.h"
#include "apiclient/report/report.h"
#include "service/errors/errors.h"

namespace dms::apiclient::report {
// Holds one stub for each of the two services, both built over the same channel. The pointers are
// null until Build has run, and running it again replaces both, destroying the stubs of the
// earlier connection.
struct Stubs {
  std::unique_ptr<ReportServiceClient> ReportServiceClient_;
  std::unique_ptr<ReportCopyServiceClient> ReportCopyServiceClient_;
  void Build(const std::shared_ptr<grpc::ChannelInterface>& cc) {
    ReportServiceClient_ = NewReportServiceClient(cc);
    ReportCopyServiceClient_ = NewReportCopyServiceClient(cc);
  }
};
// Hands its name, a message format and the connection settings to the base class, then exposes
// each stub through a typed getter.
class Client final : public Holder<Stubs> {
 public:
  static constexpr std::string_view kName = "report";
  Client(config::Config cfg, std::shared_ptr<const conn::Registry> registry, conn::DialOptions opts)
      : Holder(std::string(kName), "report grpc client cc, %s", std::move(cfg), std::move(registry), std::move(opts)) {}
  // The member pointer and the full protobuf name, such as report.ReportService, must denote the
  // same service.
  [[nodiscard]] Result<conn::Stub<ReportServiceClient>> GetReportServiceClient() {
    return get(&Stubs::ReportServiceClient_, pb::ReportService::service_full_name());
  }
  [[nodiscard]] Result<conn::Stub<ReportCopyServiceClient>> GetReportCopyServiceClient() {
    return get(&Stubs::ReportCopyServiceClient_, pb::ReportCopyService::service_full_name());
  }
};
}  // namespace dms::apiclient::report
