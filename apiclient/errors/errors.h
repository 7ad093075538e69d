// The error of the platform API client's connections, token source and typed methods: a message and an optional
// cause, no code or status.
#pragma once

#include <memory>
#include <string>

#include "service/errors/errors.h"

namespace dms::apiclient::errors {

class ResponseError final : public ErrorValue {
 public:
  ResponseError(std::string message, Error err) : Message(std::move(message)), ERR(std::move(err)) {}

  // The message; with a cause and an empty message, the cause's text. The cause is not offered for unwrapping.
  std::string Text() const override { return (ERR && Message.empty()) ? ERR.Text() : Message; }

  const std::string Message;
  const Error ERR;
};

inline Error New(std::string message, Error cause = nullptr) {
  return Error(std::make_shared<ResponseError>(std::move(message), std::move(cause)));
}

}  // namespace dms::apiclient::errors
