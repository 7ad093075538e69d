// What the command road and the value conversion take from the driver requests without their stream types: the
// request id, the driver result shape and the error of a parameter without a value.
#pragma once

#include <string>

#include "apiclient/driver/result.h"
#include "service/errors/errors.h"

namespace dms::bll {

// The driver result of every reply: {"code", "error", "result"}.
using grpcResult = apiclient::driver::DriverResult;

// codes::kValNil "原始值为空": a parameter without a value; recognised by identity.
extern const Error ErrValNil;

// A random version 4 UUID text.
std::string NewRequestID();

}  // namespace dms::bll
