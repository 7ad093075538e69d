// Record descriptors: one static field table per record type, shared by the JSON codec and the relational store.
//
// A record type declares its fields once, in order:
//
//   struct Driver {
//     std::string Id;
//     std::optional<std::string> Name;
//     static constexpr auto Fields() {
//       return std::make_tuple(
//           json::Field("Id", "id", &Driver::Id, json::kNone, "column:id;primaryKey;type:varchar(24)"),
//           json::Field("Name", "name", &Driver::Name, json::kOmitEmpty, "column:name;type:varchar(255)"));
//     }
//   };
//
// The JSON codec writes fields in this order under their keys; the store takes column names, types, sizes and
// indexes from the storage annotation.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dms::json {

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,  // left out when empty (zero number, false, empty text/list/map, null optional)
  kAsString = 1u << 1,   // a number or bool written as JSON text ("12")
  kNoJson = 1u << 2,     // not part of the JSON form (stored only)
  kInline = 1u << 3,     // an embedded record whose fields are written at this level
};

template <class T, class M>
struct FieldDesc {
  using Record = T;
  using Member = M;
  std::string_view name;     // the record field name
  std::string_view key;      // the JSON key
  M T::*member;
  unsigned flags;
  std::string_view storage;  // the storage annotation; empty when the field is not stored

  constexpr bool Has(unsigned f) const { return (flags & f) != 0; }
  M& Get(T& obj) const { return obj.*member; }
  const M& Get(const T& obj) const { return obj.*member; }
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, std::string_view key, M T::*member, unsigned flags = kNone,
                                std::string_view storage = {}) {
  return FieldDesc<T, M>{name, key, member, flags, storage};
}

// A type with a field table.
template <class T>
concept Record = requires { T::Fields(); };

// Calls f(desc) for every field of T, in order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, T::Fields());
}

// Calls f(desc, member) for every field of obj, in order (member is a reference into obj).
template <Record T, class F>
void ForEachField(T& obj, F&& f) {
  std::apply([&](const auto&... d) { (f(d, obj.*(d.member)), ...); }, T::Fields());
}
template <Record T, class F>
void ForEachField(const T& obj, F&& f) {
  std::apply([&](const auto&... d) { (f(d, obj.*(d.member)), ...); }, T::Fields());
}

template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<decltype(T::Fields())>;
}

}  // namespace dms::json
