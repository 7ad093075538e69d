// Reading loosely typed values as numbers.
#pragma once

#include <any>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/errors/errors.h"

namespace dms::numberx {

// Signed integers (8 to 64 bits), float and double, held directly or through a pointer, read as a double
// (64-bit integers beyond 2^53 lose precision). No value, or a null pointer to one of these types, fails with
// "该字段值为空"; anything else (unsigned integers, texts, booleans, lists, maps) with "该字段不是数字".
Result<double> GetFloatNumber(const std::any& value);
// An untyped JSON value: a null fails with "该字段值为空"; signed integers and floats are numbers; everything
// else, unsigned integers included, fails with "该字段不是数字".
Result<double> GetFloatNumber(const nlohmann::ordered_json& value);
Result<double> GetFloatNumber(const nlohmann::json& value);

// Typed values go through the same rules as the value held in a std::any.
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, std::any> &&
         !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
         !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json>) Result<double> GetFloatNumber(const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return GetFloatNumber(std::any());
  } else {
    return GetFloatNumber(std::any(value));
  }
}

// The leftmost match of "-?\d+(\.\d+)?" in text (ASCII digits only), or the empty text.
std::string GetNumberExp(std::string_view text);

}  // namespace dms::numberx
