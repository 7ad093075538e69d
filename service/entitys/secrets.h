// Dropping secrets (passwords, API keys) from records before they are cached, logged or sent out.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

#include "service/entitys/types.h"
#include "service/json/record.h"

namespace dms::entitys {

template <class T>
void StripSecrets(T& v);

namespace detail {

template <class T>
concept HasOwnSecrets = requires(T& t) {
  t.ClearSecrets();
};

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<Ptr<T>> : std::true_type {};

template <class M>
void StripMember(M& m) {
  if constexpr (json::Record<M>) {
    StripSecrets(m);
  } else if constexpr (IsPtr<M>::value || IsStdOptional<M>::value) {
    if (m) StripMember(*m);
  } else if constexpr (IsStdVector<M>::value) {
    if constexpr (json::Record<typename M::value_type>) {
      for (auto& e : m) StripSecrets(e);
    }
  } else if constexpr (IsList<M>::value) {
    if constexpr (json::Record<typename M::value_type>) {
      for (auto& e : m) StripSecrets(e);
    }
  }
}

}  // namespace detail

// Clears the secrets of v and of every record it holds, at any depth.
template <class T>
void StripSecrets(T& v) {
  if constexpr (detail::HasOwnSecrets<T>) v.ClearSecrets();
  json::ForEachField(v, [](const auto&, auto& member) { detail::StripMember(member); });
}

}  // namespace dms::entitys
