// The answer of a proxied data interface.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace dms::apiclient {

struct ProxyResult {
  int32_t Code = 0;     // the HTTP status the data interface answered with
  std::string Headers;  // the reply's headers, unchanged
  std::string Body;     // the reply's result, unchanged

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Code", "code", &ProxyResult::Code),
                           json::Field("Headers", "headers", &ProxyResult::Headers),
                           json::Field("Body", "body", &ProxyResult::Body));
  }
};

}  // namespace dms::apiclient
