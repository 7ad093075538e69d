#include "service/util/numberx/numberx.h"

#include <cstdint>
#include <optional>

namespace dms::numberx {
namespace {

constexpr const char* kEmpty = "该字段值为空";
constexpr const char* kNotNumber = "该字段不是数字";

// Value or pointer: nullopt when `value` holds neither T nor a pointer to T; an empty optional inside when the
// pointer is null.
template <class T>
std::optional<std::optional<double>> read(const std::any& value) {
  if (const T* v = std::any_cast<T>(&value)) return std::optional<double>(static_cast<double>(*v));
  const T* p = nullptr;
  if (const auto* pp = std::any_cast<T*>(&value)) {
    p = *pp;
  } else if (const auto* cp = std::any_cast<const T*>(&value)) {
    p = *cp;
  } else {
    return std::nullopt;
  }
  if (p == nullptr) return std::optional<double>();
  return std::optional<double>(static_cast<double>(*p));
}

template <class... T>
std::optional<std::optional<double>> readAny(const std::any& value) {
  std::optional<std::optional<double>> out;
  ((out = out ? out : read<T>(value)), ...);
  return out;
}

template <class J>
Result<double> fromJson(const J& value) {
  if (value.is_null()) return Result<double>(errors::Plain(kEmpty));
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return static_cast<double>(value.template get<int64_t>());
  }
  if (value.is_number_float()) return value.template get<double>();
  return Result<double>(errors::Plain(kNotNumber));
}

}  // namespace

Result<double> GetFloatNumber(const std::any& value) {
  if (!value.has_value() || std::any_cast<std::nullptr_t>(&value) != nullptr) {
    return Result<double>(errors::Plain(kEmpty));
  }
  if (const auto* j = std::any_cast<nlohmann::ordered_json>(&value)) return fromJson(*j);
  if (const auto* j = std::any_cast<nlohmann::json>(&value)) return fromJson(*j);
  // long long is a signed 64-bit type distinct from int64_t (long) on this platform.
  auto got = readAny<int8_t, int16_t, int32_t, int64_t, long long, float, double>(value);
  if (!got) return Result<double>(errors::Plain(kNotNumber));
  if (!*got) return Result<double>(errors::Plain(kEmpty));
  return **got;
}

Result<double> GetFloatNumber(const nlohmann::ordered_json& value) { return fromJson(value); }
Result<double> GetFloatNumber(const nlohmann::json& value) { return fromJson(value); }

std::string GetNumberExp(std::string_view text) {
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    size_t start = i;
    size_t j = i;
    if (text[j] == '-') ++j;
    if (!digit(j)) continue;
    while (digit(j)) ++j;
    if (j < text.size() && text[j] == '.' && digit(j + 1)) {
      ++j;
      while (digit(j)) ++j;
    }
    return std::string(text.substr(start, j - start));
  }
  return {};
}

}  // namespace dms::numberx
