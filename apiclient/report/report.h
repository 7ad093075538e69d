// The report service: its messages and client stubs (package report). A stub holds only its connection, may be shared
// by any number of threads, and adds nothing to a call: the caller sets metadata and deadline on the
// grpc::ClientContext.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "report/report.grpc.pb.h"
#include "report/report.pb.h"

namespace dms::apiclient::report {

// The generated messages under a name that the enclosing namespace does not shadow.
namespace pb = ::report;

using ReportServiceClient = pb::ReportService::StubInterface;
using ReportCopyServiceClient = pb::ReportCopyService::StubInterface;

inline std::unique_ptr<ReportServiceClient> NewReportServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::ReportService::NewStub(conn);
}
inline std::unique_ptr<ReportCopyServiceClient> NewReportCopyServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& conn) {
  return pb::ReportCopyService::NewStub(conn);
}

}  // namespace dms::apiclient::report
