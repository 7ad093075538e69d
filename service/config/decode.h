// Decodes a settings tree onto typed records through their field tables. Keys are the field names, matched
// without regard to case. Texts read as numbers and booleans where a field wants them (environment values are
// always text); a list field also takes one text split at commas; map fields keep their entries and gain new
// ones; a key without a field is ignored, a field without a key (or with null) keeps its value.
//
// Error texts name the field's path, never the value: settings hold passwords and keys.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/record.h"

namespace dms::config {

namespace detail {

// The member of object `obj` whose key equals `name` without regard to ASCII case; nullptr when none.
const json::Value* FindKey(const json::Value& obj, std::string_view name);
json::Value* FindKey(json::Value& obj, std::string_view name);

Error TypeError(const std::string& path, std::string_view want);

// Scalar coercions; an error names only what was wanted.
Result<std::string> ToText(const json::Value& v);
Result<bool> ToBool(const json::Value& v);
Result<int64_t> ToInt(const json::Value& v);
Result<uint64_t> ToUint(const json::Value& v);
Result<double> ToDouble(const json::Value& v);
// "a, b" -> {"a", "b"}; blanks around items dropped; "" -> {}.
std::vector<std::string> SplitList(std::string_view text);

std::string Join(const std::string& path, std::string_view name);

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class U, class C, class A>
struct IsTextMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

}  // namespace detail

template <class T>
Error DecodeValue(const json::Value& v, T& out, const std::string& path);

template <json::Record T>
Error DecodeRecord(const json::Value& v, T& out, const std::string& path) {
  if (!v.is_object()) return detail::TypeError(path, "a map");
  Error first;
  json::ForEachField(out, [&](const auto& desc, auto& member) {
    if (first) return;
    if (desc.Has(json::kInline)) {
      first = DecodeValue(v, member, path);
      return;
    }
    const json::Value* sub = detail::FindKey(v, desc.name);
    if (sub == nullptr) return;
    first = DecodeValue(*sub, member, detail::Join(path, desc.name));
  });
  return first;
}

template <class T>
Error DecodeValue(const json::Value& v, T& out, const std::string& path) {
  if (v.is_null()) return nullptr;
  if constexpr (std::is_same_v<T, json::Value>) {
    out = v;
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = detail::ToText(v);
    if (r.err) return detail::TypeError(path, "a text");
    out = std::move(r.value());
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = detail::ToBool(v);
    if (r.err) return detail::TypeError(path, "a boolean");
    out = r.value();
    return nullptr;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = detail::ToInt(v);
    if (r.err || r.value() < std::numeric_limits<T>::min() || r.value() > std::numeric_limits<T>::max()) {
      return detail::TypeError(path, "an integer in range");
    }
    out = static_cast<T>(r.value());
    return nullptr;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = detail::ToUint(v);
    if (r.err || r.value() > std::numeric_limits<T>::max()) {
      return detail::TypeError(path, "a non-negative integer in range");
    }
    out = static_cast<T>(r.value());
    return nullptr;
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = detail::ToDouble(v);
    if (r.err) return detail::TypeError(path, "a number");
    out = static_cast<T>(r.value());
    return nullptr;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    return DecodeValue(v, *out, path);
  } else if constexpr (detail::IsVector<T>::value) {
    using U = typename T::value_type;
    T items;
    auto add = [&](const json::Value& e, size_t i) -> Error {
      U item{};
      if (Error err = DecodeValue(e, item, path + "[" + std::to_string(i) + "]")) return err;
      items.push_back(std::move(item));
      return nullptr;
    };
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (Error err = add(v[i], i)) return err;
      }
    } else if (v.is_string()) {
      auto parts = detail::SplitList(v.get_ref<const std::string&>());
      for (size_t i = 0; i < parts.size(); ++i) {
        if (Error err = add(json::Value(parts[i]), i)) return err;
      }
    } else {
      // One value where a list is wanted (an XML element that occurs once) is a list of one.
      if (Error err = add(v, 0)) return err;
    }
    out = std::move(items);
    return nullptr;
  } else if constexpr (detail::IsTextMap<T>::value) {
    if (!v.is_object()) return detail::TypeError(path, "a map");
    for (const auto& [k, e] : v.items()) {
      if (Error err = DecodeValue(e, out[k], detail::Join(path, k))) return err;
    }
    return nullptr;
  } else if constexpr (json::Record<T>) {
    return DecodeRecord(v, out, path);
  } else {
    static_assert(detail::kUnsupported<T>, "no settings decoding for this type");
    return nullptr;
  }
}

// The keys that name a setting of T, as a tree: a record is a map from each field name to the shape of that
// field; `true` stands for a value all of whose keys are settings (scalars, lists of scalars, maps, untyped
// sections). A list of records has the shape of its element.
template <class T>
json::Value SettingShape() {
  if constexpr (detail::IsOptional<T>::value) {
    return SettingShape<typename T::value_type>();
  } else if constexpr (detail::IsVector<T>::value) {
    return SettingShape<typename T::value_type>();
  } else if constexpr (json::Record<T> && !std::is_same_v<T, json::Value>) {
    json::Value shape = json::Value::object();
    json::ForEachField<T>([&](const auto& desc) {
      using M = typename std::remove_cvref_t<decltype(desc)>::Member;
      json::Value sub = SettingShape<M>();
      if (desc.Has(json::kInline) && sub.is_object()) {
        for (auto it = sub.begin(); it != sub.end(); ++it) shape[it.key()] = it.value();
      } else {
        shape[std::string(desc.name)] = std::move(sub);
      }
    });
    return shape;
  } else {
    return true;
  }
}

// Decodes the whole tree (a map) onto the record `out`.
template <json::Record T>
Error Decode(const json::Value& tree, T& out) {
  return DecodeRecord(tree, out, "");
}

}  // namespace dms::config

// A record's settings decoder compiled once, as DMS_JSON_EXTERN / DMS_JSON_INSTANTIATE do for its JSON codec.
#define DMS_CONFIG_DECODE_EXTERN(...)                                                                          \
  extern template ::dms::Error dms::config::DecodeRecord<__VA_ARGS__>(const ::dms::json::Value&, __VA_ARGS__&, \
                                                                      const std::string&)
#define DMS_CONFIG_DECODE_INSTANTIATE(...)                                                              \
  template ::dms::Error dms::config::DecodeRecord<__VA_ARGS__>(const ::dms::json::Value&, __VA_ARGS__&, \
                                                               const std::string&)
