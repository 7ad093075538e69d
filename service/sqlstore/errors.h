// Error values of the store and the classes of database errors.
#pragma once

#include <cstdint>
#include <string_view>

#include "service/errors/codes.h"
#include "service/errors/errors.h"

namespace dms::sqlstore {

// Classes of database errors; compare with errors::Is.
extern const Error ErrDBNotExist;  // "db not exist"
// A list query stopped at its own bound (Store::SetListTimeout), before the request's deadline.
extern const Error ErrListTimeout;    // "列表查询超过时限已停止,请缩小查询范围"
extern const Error ErrTableNotExist;  // "table not exist"
extern const Error ErrUnknownColumn;  // "Unknown column"
extern const Error ErrCachePlan;      // "cached plan must not change result type"
extern const Error ErrLackColumn;     // "does not exist": searched for in unclassified errors
extern const Error ErrDBNil;          // "数据库为空"
extern const Error ErrNotArray;       // "格式非数组"
extern const Error ErrElementNotMap;  // "格式数组元素非对象"
extern const Error ErrOrder;          // "排序字段值格式不正确"

inline constexpr int64_t kStoreErrorCode = errors::codes::kStoreFailed;
inline constexpr int64_t kNotFoundCode = errors::codes::kNotFound;

// A failed statement: status 400, code 100030001, an empty message, `cause` as the cause.
Error StoreError(Error cause);
// A missing project or table: status 404, "资源不存在", `cause` as the cause.
Error NotFoundError(int64_t code, Error cause);

// A project id names a database or schema: it must be 1..max_len bytes of [A-Za-z0-9_-] and name no system
// database or schema. The answer is a store error.
Error ValidateProjectId(std::string_view project_id, size_t max_len = 64);

}  // namespace dms::sqlstore
