/*
 * Defines the store's fixed error values and wraps causes into response errors that carry a code
 * and an HTTP status. ValidateProjectId uses the same wrapping, so a refused id reaches callers in
 * the form of a failed statement.
 */
#include "service/sqlstore/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace dms::sqlstore {

const Error ErrDBNotExist = errors::Plain("db not exist");
const Error ErrListTimeout = errors::Plain("列表查询超过时限已停止,请缩小查询范围");
const Error ErrTableNotExist = errors::Plain("table not exist");
const Error ErrUnknownColumn = errors::Plain("Unknown column");
const Error ErrCachePlan = errors::Plain("cached plan must not change result type");
const Error ErrLackColumn = errors::Plain("does not exist");
const Error ErrDBNil = errors::Plain("数据库为空");
const Error ErrNotArray = errors::Plain("格式非数组");
const Error ErrElementNotMap = errors::Plain("格式数组元素非对象");
const Error ErrOrder = errors::Plain("排序字段值格式不正确");

Error StoreError(Error cause) {
  return Error(std::make_shared<errors::ResponseError>(kStoreErrorCode, std::string(), 400, std::move(cause),
                                                       std::string(), std::any()));
}

Error NotFoundError(int64_t code, Error cause) {
  return Error(std::make_shared<errors::ResponseError>(code, std::string("资源不存在"), 404, std::move(cause),
                                                       std::string(), std::any()));
}

Error ValidateProjectId(std::string_view id, size_t max_len) {
  static const std::array<std::string_view, 7> kSystem = {
      "mysql", "sys", "information_schema", "performance_schema", "pg_catalog", "pg_toast", "public"};
  // The test for an empty id is needed because all_of is true on an empty range. The lambdas take
  // unsigned char since isalnum and tolower are undefined for negative char values.
  bool ok = !id.empty() && id.size() <= max_len &&
            std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
  if (ok) {
    // System names are compared in lower case and as whole names: "MySQL" and "Public" are
    // refused, while "public_1" passes.
    std::string lower(id);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    ok = std::find(kSystem.begin(), kSystem.end(), lower) == kSystem.end();
  }
  // A null Error means success.
  if (ok) return nullptr;
  return StoreError(errors::Plain("invalid project id"));
}

}  // namespace dms::sqlstore
