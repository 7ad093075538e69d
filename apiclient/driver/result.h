// The result document of every driver answer on a stream: {"code": 200, "error": "", "result": <any>}.
// Code 200 means the driver did what was asked; otherwise `error` holds the driver's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::apiclient::driver {

inline constexpr int64_t kDriverSuccessCode = 200;

struct DriverResult {
  int64_t Code = 0;  // a missing key reads as 0, a failure
  std::string Error;
  json::Value Result;  // null when absent

  bool Succeeded() const { return Code == kDriverSuccessCode; }

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Code", "code", &DriverResult::Code),
                           json::Field("Error", "error", &DriverResult::Error),
                           json::Field("Result", "result", &DriverResult::Result));
  }
};

// Reads the result document of a driver's answer (the `message` bytes, or `data` on the debug stream).
inline dms::Result<DriverResult> DecodeDriverResult(std::string_view bytes) {
  DriverResult r;
  if (dms::Error err = json::Unmarshal(bytes, r)) return err;
  return r;
}

// Writes a result document, as a driver (or a test standing in for one) sends it.
inline dms::Result<std::string> EncodeDriverResult(const DriverResult& r) { return json::Marshal(r); }

}  // namespace dms::apiclient::driver
