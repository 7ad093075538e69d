// Decoding that also ends once its caller has: a request's text is not decoded past the request's deadline or
// its client's leaving, however much of it is left.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/json/json.h"

namespace dms::json {

// How many elements the parser builds between two calls of its `stopped`.
inline constexpr size_t kStopCheckEvery = 4096;

namespace detail {
// Parse, asking `stopped` (when given and set) every kStopCheckEvery elements: true ends the parse with an error.
Error ParseUntil(std::string_view text, Value& out, bool doubles, const Limits& limits,
                 const std::function<bool()>* stopped);
}  // namespace detail

// Unmarshal within `limits`, ended with "json: decoding stopped: the request has ended" once `stopped` says so.
template <class T>
Error UnmarshalUntil(std::string_view data, T& v, const Limits& limits, const std::function<bool()>& stopped) {
  if constexpr (std::is_same_v<T, Value>) {
    return detail::ParseUntil(data, v, true, limits, &stopped);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return detail::ParseUntil(data, v.value, true, limits, &stopped);
  } else {
    Value tree;
    if (Error err = detail::ParseUntil(data, tree, false, limits, &stopped)) return err;
    try {
      detail::TextDecode text;
      return detail::DecodeTree(tree, v, /*owned=*/true);
    } catch (const std::exception& e) {
      return errors::Plain(std::string("json: ") + e.what());
    }
  }
}

}  // namespace dms::json
