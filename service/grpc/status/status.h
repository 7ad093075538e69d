// gRPC statuses as error values, and back. A failed call, or a handler that wants to end a call with a given
// status code, carries a StatusError; any other error leaves a handler as status UNKNOWN with the error's text.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace dms::grpcserver {

// "OK", "Canceled", "Unknown", … "Unauthenticated"; a number outside the list gives "Code(<n>)".
std::string StatusCodeName(grpc::StatusCode code);

class StatusError final : public ErrorValue {
 public:
  StatusError(grpc::StatusCode code, std::string message, std::string details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}

  // "rpc error: code = <name> desc = <message>": the code survives in texts that wrap this error.
  std::string Text() const override;
  grpc::StatusCode Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // The serialized google.rpc.Status sent with the status (reason and other details); empty when none.
  const std::string& Details() const { return details_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
  std::string details_;
};

// An error that ends a call with `code` and `message` as the status message, and `details` (a serialized
// google.rpc.Status) as its details.
Error NewStatusError(grpc::StatusCode code, std::string message, std::string details = {});

// The status a handler's error ends its call with: no error is OK; a StatusError anywhere in the chain gives its
// code, message and details (its code and details with the whole text when it is wrapped); anything else gives
// UNKNOWN with the error's text.
grpc::Status ToStatus(const Error& err);

// The error of a finished call: no error for OK, else a StatusError with the status's code, message and details.
Error FromStatus(const grpc::Status& status);

// The status code of `err` as ToStatus sees it (OK for no error).
grpc::StatusCode CodeOf(const Error& err);

}  // namespace dms::grpcserver
