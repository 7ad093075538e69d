// The error codes of the host frame: 10, the module (001 tokens, 002 requests, 003 stores and routes) and the
// number; and the platform records' conversion codes (11, the record's module, the number). The messages stay
// beside the errors that carry them.
#pragma once

#include <cstdint>

namespace dms::errors::codes {

// Tokens.
inline constexpr int64_t kTokenUnreadable = 100010001;  // cannot be parsed or verified; the failure's text
inline constexpr int64_t kInvalidToken = 100010002;     // "无效令牌或者签名方法"
inline constexpr int64_t kTokenStore = 100010003;       // the blacklist store failed
inline constexpr int64_t kTokenSign = 100010004;        // signing a token failed

// Requests.
inline constexpr int64_t kBadRequest = 100020001;  // a body, query or option the service will not take

// Stores and routes.
inline constexpr int64_t kStoreFailed = 100030001;      // a failed statement
inline constexpr int64_t kNotFound = 100030002;         // "资源不存在"
inline constexpr int64_t kRouteNotFound = 100030003;    // "未找到请求路由"
inline constexpr int64_t kTooManyRequests = 100030004;  // "请求过于频繁"

// The platform records' conversions.
inline constexpr int64_t kProjectField = 110050025;  // a project field does not convert
inline constexpr int64_t kProjectNil = 110050026;    // the project is empty
inline constexpr int64_t kSpmUserField = 110080020;  // an operator account's field does not convert
inline constexpr int64_t kSpmUserNil = 110080021;    // the operator account is empty

}  // namespace dms::errors::codes
