/*
 * Carries gRPC statuses through the program's error values and back. FromStatus puts a finished
 * call's status into a StatusError, ToStatus reads one back out of an error, and CodeOf gives just
 * the code; both readers also find a status inside wrapping errors. A StatusError that is not
 * wrapped keeps its code, message and details on the round trip.
 */
#include "service/grpc/status/status.h"

#include <memory>

namespace dms::grpcserver {

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      // Spelled with one l, unlike the enum constant; the name ends up in StatusError::Text.
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

// NOT_FOUND with "no driver" reads "rpc error: code = NotFound desc = no driver"; the details are
// left out.
std::string StatusError::Text() const { return "rpc error: code = " + StatusCodeName(code_) + " desc = " + message_; }

Error NewStatusError(grpc::StatusCode code, std::string message, std::string details) {
  return Error(std::make_shared<StatusError>(code, std::move(message), std::move(details)));
}

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  // A wrapped status keeps its code; the wrapping text becomes the message.
  if (const auto* top = dynamic_cast<const StatusError*>(err.get())) {
    return grpc::Status(top->Code(), top->Message(), top->Details());
  }
  if (const auto* s = err.As<StatusError>()) return grpc::Status(s->Code(), err.Text(), s->Details());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return NewStatusError(status.error_code(), status.error_message(), status.error_details());
}

grpc::StatusCode CodeOf(const Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const auto* s = err.As<StatusError>()) return s->Code();
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace dms::grpcserver
