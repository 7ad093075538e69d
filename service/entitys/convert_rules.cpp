/*
 * Turns loosely typed scalars into plain text. AnyText tries a fixed list of types through take,
 * which hands a match to toString, while JsonScalarText covers JSON scalars and sends floats to
 * DoubleText. A value that none of them handles gives empty text.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "service/entitys/convert.h"

namespace dms::entitys::detail {

std::string DoubleText(double v) {
  if (!std::isfinite(v)) return {};
  // Fixed form can run long: 5e-324 takes 326 characters.
  char buf[400];
  // The shortest digits that read back as v, never in exponent form.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string JsonScalarText(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Tested before the signed case, which is also true for unsigned values; 18446744073709551615
  // read as int64_t would print -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return DoubleText(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return {};
}

namespace {
template <class T>
bool take(const std::any& v, std::string& out) {
  if (const T* p = std::any_cast<T>(&v)) {
    out = toString(*p);
    return true;
  }
  return false;
}
}  // namespace

std::string AnyText(const std::any& v) {
  std::string out;
  (void)(take<bool>(v, out) || take<signed char>(v, out) || take<short>(v, out) || take<int>(v, out) ||
         take<long>(v, out) || take<long long>(v, out) || take<unsigned char>(v, out) || take<unsigned short>(v, out) ||
         take<unsigned>(v, out) || take<unsigned long>(v, out) || take<unsigned long long>(v, out) ||
         take<float>(v, out) || take<double>(v, out) || take<std::string>(v, out) || take<const char*>(v, out) ||
         take<json::Value>(v, out));
  return out;
}

}  // namespace dms::entitys::detail
