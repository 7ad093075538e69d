// The program's one JSON engine with fixed settings:
// - "<", ">", "&", U+2028 and U+2029 in text are written as \u escapes; invalid UTF-8 becomes U+FFFD;
// - object keys of untyped values and of maps are written sorted; records (types with Fields()) are written in
//   field order under their JSON keys; json::Ordered writes its keys in stored order;
// - numbers decoded into an untyped value become doubles; untyped objects keep document order in memory;
// - doubles are written in the shortest text that reads back the same; NaN and infinities cannot be written.
//
// Supported types: std::string, bool, integer types, float, double, std::optional<T> (nullopt is null),
// std::vector<T> (empty is []), std::map / std::unordered_map with text keys, Value, Ordered, RawMessage,
// std::chrono::system_clock::time_point (RFC 3339 text), records, and any type with a json::Codec specialisation.
//
// Decoding follows the usual rules: a key matches a field's JSON key exactly, else without regard to case;
// unknown keys are ignored; null leaves a plain field unchanged, makes an optional nullopt and empties a list or
// map; a value of the wrong type fails with the field's path, decoding goes on and the first such error is
// returned.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/errors/printf.h"
#include "service/json/record.h"

namespace dms::json {

// The untyped value ("any"). Decoded objects keep document order in memory; decoded numbers are doubles.
using Value = nlohmann::ordered_json;

// Embedded raw JSON; must hold valid JSON when written (written compacted). Empty is written as null.
struct RawMessage {
  std::string data;
  bool operator==(const RawMessage&) const = default;
};

// An untyped value whose object keys are written in stored order (plain Values write keys sorted).
struct Ordered {
  Value value;
  bool operator==(const Ordered&) const = default;
};

using TimePoint = std::chrono::system_clock::time_point;

// Bounds on what one document may decode into, checked while it is parsed: a tree costs about a hundred bytes per
// element whatever the text spent on it ("{}" is two bytes), so text that is small enough can still decode into
// gigabytes. An element is any value (object, array, text, number, literal); depth counts nested objects and arrays.
struct Limits {
  static constexpr int kMaxDepth = 1000;  // every walk over a tree is recursive: no document goes deeper
  size_t max_elements = 0;                // 0: no bound
  int max_depth = kMaxDepth;
};

// Appends JSON text to a string.
class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true) : out_(out), escape_html_(escape_html) {}

  std::string& out() { return out_; }
  bool escape_html() const { return escape_html_; }

  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  void Null() { out_.append("null"); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails on NaN and infinities.
  Error Double(double v);
  Error Float(float v);
  // A quoted, escaped text.
  void String(std::string_view s);
  // RFC 3339 with nanoseconds (trailing zeros dropped), in local time with its zone offset.
  Error Time(TimePoint t);
  // An untyped value; object keys sorted, or in stored order when `sorted` is false.
  Error Tree(const Value& v, bool sorted = true);
  // Raw JSON text: validated, then written compacted; empty text is written as null.
  Error RawJson(std::string_view text);

 private:
  std::string& out_;
  bool escape_html_;
};

// A type with a JSON form of its own: specialise json::Codec<T> with
//   static Error Encode(Writer&, const T&);
//   static Error Decode(const Value&, T&);
// and optionally static bool IsEmpty(const T&) for kOmitEmpty.
template <class T>
struct Codec {};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {
  static constexpr bool kSorted = true;
};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {
  static constexpr bool kSorted = false;
};

template <class T>
concept HasCodec = requires(Writer& w, const T& v, const Value& j, T& t) {
  { Codec<T>::Encode(w, v) } -> std::same_as<Error>;
  { Codec<T>::Decode(j, t) } -> std::same_as<Error>;
};
template <class T>
concept HasCodecEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};

template <class T>
constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class>
constexpr bool kUnsupported = false;

// Names of C++ types in decode errors.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return "time";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return "object";
  } else {
    return "value";
  }
}

// Decode progress: the first error and the path of JSON keys to the value being decoded.
struct DecodeState {
  Error err;
  std::vector<std::string_view> path;
  // The tree is the decoder's own (parsed for this decode alone): untyped values are moved out of it, not copied.
  bool owned = false;

  void Fail(std::string text) {
    if (!err) err = errors::Plain(std::move(text));
  }
  std::string Where() const;
  // "json: cannot unmarshal <what> into field <path> of type <type>".
  void TypeError(const Value& j, const std::string& type);
};

// Set on this thread while a tree parsed from a text is decoded, codecs' own decodes included. Such a tree holds
// each number as the text wrote it, and only one written as an integer (no fraction, no exponent) fills an integer
// field. Trees made in memory hold every number as a double, and a whole one fits an integer field there.
class TextDecode {
 public:
  TextDecode() { ++depth(); }
  ~TextDecode() { --depth(); }
  TextDecode(const TextDecode&) = delete;
  TextDecode& operator=(const TextDecode&) = delete;
  static bool Active() { return depth() > 0; }

 private:
  static int& depth();
};

// Parses one document within `limits`. Integers stay integers (typed targets need them) unless `doubles`.
Error Parse(std::string_view text, Value& out, bool doubles = false, const Limits& limits = {});
// Turns every integer of the tree into a double, as untyped decoding does.
void IntsToDoubles(Value& v);
Value WithDoubles(const Value& v);
// `j` as an untyped value: moved out of a tree the decoder owns, else copied.
inline void TakeUntyped(DecodeState& st, const Value& j, Value& v) {
  if (st.owned) {
    v = std::move(const_cast<Value&>(j));  // the tree is not const, only the decode functions' view of it
    IntsToDoubles(v);
  } else {
    v = WithDoubles(j);
  }
}
Error ParseTime(std::string_view text, TimePoint& out);
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);
// An escaped, quoted key followed by ':'.
std::string KeyPrefix(std::string_view key, bool escape_html);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T>
Error Encode(Writer& w, const T& v);
template <class T>
void Decode(DecodeState& st, const Value& j, T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (HasCodecEmpty<T>) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return v.value.is_null() || (v.value.is_object() && v.value.empty());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.data.empty();
  } else {
    return false;  // records and times are never empty
  }
}

// One JSON-visible field of record T, reached through any inlined records. Plain function pointers, one set per
// field: type-erased callables would cost every record's codec a wrapper class per field and per operation.
template <class T>
struct Slot {
  std::string key;
  std::string prefix;        // "key": with HTML escaping
  std::string plain_prefix;  // "key": without
  int depth = 0;
  bool (*empty)(const T&) = nullptr;  // null: never left out
  Error (*encode)(Writer&, const T&) = nullptr;
  void (*decode)(DecodeState&, const Value&, T&) = nullptr;
};

template <class T>
struct SlotTable {
  std::vector<Slot<T>> slots;
  std::unordered_map<std::string, size_t> exact;
};

template <class M>
Error EncodeAsString(Writer& w, const M& v) {
  if constexpr (IsOptional<M>::value) {
    if (!v) {
      w.Null();
      return nullptr;
    }
    return EncodeAsString(w, *v);
  } else if constexpr (std::is_arithmetic_v<M>) {
    std::string inner;
    Writer iw(inner, w.escape_html());
    if (Error err = Encode(iw, v)) return err;
    w.String(inner);
    return nullptr;
  } else if constexpr (std::is_same_v<M, std::string>) {
    std::string inner;
    Writer(inner, w.escape_html()).String(v);
    w.String(inner);
    return nullptr;
  } else {
    return Encode(w, v);  // the text form applies to numbers, booleans and texts only
  }
}

template <class M>
void DecodeAsString(DecodeState& st, const Value& j, M& v) {
  if constexpr (IsOptional<M>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    DecodeAsString(st, j, *v);
  } else if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string>) {
    if (j.is_null()) return;
    if (!j.is_string()) {
      st.Fail(
          fmt::sprintf("json: invalid use of text form, trying to unmarshal unquoted value into field %s", st.Where()));
      return;
    }
    Value inner;
    const auto& s = j.get_ref<const std::string&>();
    bool shape_ok;
    if constexpr (std::is_same_v<M, std::string>) {
      shape_ok = Parse(s, inner) == nullptr && inner.is_string();
    } else if constexpr (std::is_same_v<M, bool>) {
      shape_ok = Parse(s, inner) == nullptr && inner.is_boolean();
    } else {
      shape_ok = Parse(s, inner) == nullptr && inner.is_number();
    }
    if (!shape_ok) {
      st.Fail(fmt::sprintf("json: invalid use of text form, trying to unmarshal %s into field %s of type %s", j.dump(),
                           st.Where(), TypeName<M>()));
      return;
    }
    Decode(st, inner, v);
  } else {
    Decode(st, j, v);
  }
}

// How a slot of root record Root reaches the record Target whose fields it lists: Root itself, or a chain of
// inlined members, known at compile time so that each slot's functions are plain ones.
template <class T>
struct SelfAccess {
  using Root = T;
  using Target = T;
  static const T& Get(const T& t) { return t; }
  static T& Get(T& t) { return t; }
};

// Field I of the record that A reaches.
template <class A, std::size_t I>
struct FieldAccess {
  using Root = typename A::Root;
  using Owner = typename A::Target;
  static constexpr auto kDesc = std::get<I>(Owner::Fields());
  using Target = typename std::decay_t<decltype(kDesc)>::Member;
  static const Target& Get(const Root& r) { return A::Get(r).*(kDesc.member); }
  static Target& Get(Root& r) { return A::Get(r).*(kDesc.member); }
};

template <class F>
bool SlotEmpty(const typename F::Root& t) {
  return IsEmpty(F::Get(t));
}
template <class F, bool kText>
Error SlotEncode(Writer& w, const typename F::Root& t) {
  if constexpr (kText) {
    return EncodeAsString(w, F::Get(t));
  } else {
    return Encode(w, F::Get(t));
  }
}
template <class F, bool kText>
void SlotDecode(DecodeState& st, const Value& j, typename F::Root& t) {
  if constexpr (kText) {
    DecodeAsString(st, j, F::Get(t));
  } else {
    Decode(st, j, F::Get(t));
  }
}

template <class A>
void AddSlots(SlotTable<typename A::Root>& table, int depth);

// The slot of field I of the record A reaches. Flags are tested at compile time, so only the branch a field takes
// is compiled (an inlining branch for every record member would compile the slot tables of all records it holds).
template <class A, std::size_t I>
void AddSlot(SlotTable<typename A::Root>& table, int depth) {
  using F = FieldAccess<A, I>;
  constexpr auto d = F::kDesc;
  using M = typename F::Target;
  if constexpr (d.Has(kNoJson)) {
    return;
  } else if constexpr (Record<M> && d.Has(kInline)) {
    AddSlots<F>(table, depth + 1);
  } else {
    Slot<typename A::Root> s;
    s.key = std::string(d.key);
    s.prefix = KeyPrefix(d.key, true);
    s.plain_prefix = KeyPrefix(d.key, false);
    s.depth = depth;
    if constexpr (d.Has(kOmitEmpty)) s.empty = &SlotEmpty<F>;
    s.encode = &SlotEncode<F, d.Has(kAsString)>;
    s.decode = &SlotDecode<F, d.Has(kAsString)>;
    table.slots.push_back(std::move(s));
  }
}

template <class A, std::size_t... I>
void AddSlots(SlotTable<typename A::Root>& table, int depth, std::index_sequence<I...>) {
  (AddSlot<A, I>(table, depth), ...);
}

template <class A>
void AddSlots(SlotTable<typename A::Root>& table, int depth) {
  AddSlots<A>(table, depth, std::make_index_sequence<FieldCount<typename A::Target>()>());
}

// The field table of T, built once. Where an inlined record repeats a key, the shallowest field wins (the first
// of them on a tie).
template <Record T>
const SlotTable<T>& Slots() {
  static const SlotTable<T> table = [] {
    SlotTable<T> all;
    AddSlots<SelfAccess<T>>(all, 0);
    std::unordered_map<std::string, int> best;
    for (const auto& s : all.slots) {
      auto [it, fresh] = best.emplace(s.key, s.depth);
      if (!fresh && s.depth < it->second) it->second = s.depth;
    }
    SlotTable<T> out;
    for (auto& s : all.slots) {
      if (best[s.key] != s.depth || out.exact.count(s.key)) continue;
      out.exact.emplace(s.key, out.slots.size());
      out.slots.push_back(std::move(s));
    }
    return out;
  }();
  return table;
}

template <class T>
Error EncodeRecord(Writer& w, const T& v) {
  const auto& table = Slots<T>();
  w.Char('{');
  bool first = true;
  for (const auto& s : table.slots) {
    if (s.empty != nullptr && s.empty(v)) continue;
    if (!first) w.Char(',');
    first = false;
    w.Raw(w.escape_html() ? s.prefix : s.plain_prefix);
    if (Error err = s.encode(w, v)) return err;
  }
  w.Char('}');
  return nullptr;
}

template <class T>
void DecodeRecord(DecodeState& st, const Value& j, T& v) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    st.TypeError(j, TypeName<T>());
    return;
  }
  const auto& table = Slots<T>();
  for (const auto& [key, item] : j.items()) {
    const Slot<T>* slot = nullptr;
    if (auto it = table.exact.find(key); it != table.exact.end()) {
      slot = &table.slots[it->second];
    } else {
      for (const auto& s : table.slots) {
        if (KeyEqualFold(s.key, key)) {
          slot = &s;
          break;
        }
      }
    }
    if (slot == nullptr) continue;
    st.path.push_back(slot->key);
    slot->decode(st, item, v);
    st.path.pop_back();
  }
}

template <class M>
Error EncodeMap(Writer& w, const M& m) {
  w.Char('{');
  auto item = [&](const std::string& k, const auto& val, bool first) -> Error {
    if (!first) w.Char(',');
    w.String(k);
    w.Char(':');
    return Encode(w, val);
  };
  bool first = true;
  if constexpr (IsStringMap<M>::kSorted) {
    for (const auto& [k, val] : m) {
      if (Error err = item(k, val, first)) return err;
      first = false;
    }
  } else {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
      if (Error err = item(e->first, e->second, first)) return err;
      first = false;
    }
  }
  w.Char('}');
  return nullptr;
}

template <class T>
Error Encode(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Encode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    return w.Tree(v, true);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return w.Tree(v.value, false);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return w.RawJson(v.data);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return w.Time(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return nullptr;
    }
    return Encode(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        w.Bool(e);
      } else if (Error err = Encode(w, e)) {
        return err;
      }
    }
    w.Char(']');
  } else if constexpr (IsStringMap<T>::value) {
    return EncodeMap(w, v);
  } else if constexpr (Record<T>) {
    return EncodeRecord(w, v);
  } else {
    static_assert(kUnsupported<T>, "type has no JSON form: add Fields() or a json::Codec specialisation");
  }
  return nullptr;
}

template <class T>
void DecodeInteger(DecodeState& st, const Value& j, T& v) {
  using L = std::numeric_limits<T>;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    int64_t x = j.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (x >= static_cast<int64_t>(L::min()) && x <= static_cast<int64_t>(L::max())) {
        v = static_cast<T>(x);
        return;
      }
    } else {
      if (x >= 0 && static_cast<uint64_t>(x) <= static_cast<uint64_t>(L::max())) {
        v = static_cast<T>(x);
        return;
      }
    }
  } else if (j.is_number_unsigned()) {
    uint64_t x = j.get<uint64_t>();
    if (x <= static_cast<uint64_t>(L::max())) {
      v = static_cast<T>(x);
      return;
    }
  } else if (j.is_number_float() && !TextDecode::Active()) {
    // An integral double (as untyped decoding makes them) is accepted when it fits.
    double x = j.get<double>();
    if (std::isfinite(x) && std::trunc(x) == x && x >= static_cast<double>(L::min()) &&
        x < static_cast<double>(L::max()) + 1.0) {
      v = static_cast<T>(x);
      return;
    }
  } else if (j.is_null()) {
    return;
  }
  st.TypeError(j, TypeName<T>());
}

template <class T>
void Decode(DecodeState& st, const Value& j, T& v) {
  if constexpr (HasCodec<T>) {
    if (Error err = Codec<T>::Decode(j, v)) st.Fail(err.Text());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) {
      v = j.get<bool>();
    } else if (!j.is_null()) {
      st.TypeError(j, TypeName<T>());
    }
  } else if constexpr (kIsInteger<T>) {
    DecodeInteger(st, j, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number()) {
      double x = j.get<double>();
      if (std::is_same_v<T, float> && std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) {
        st.TypeError(j, TypeName<T>());
        return;
      }
      v = static_cast<T>(x);
    } else if (!j.is_null()) {
      st.TypeError(j, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) {
      v = j.get_ref<const std::string&>();
    } else if (!j.is_null()) {
      st.TypeError(j, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (j.is_string()) {
      if (Error err = ParseTime(j.get_ref<const std::string&>(), v)) {
        st.Fail(st.path.empty() ? err.Text() : err.Text() + " (field " + st.Where() + ")");
      }
    } else if (!j.is_null()) {
      st.TypeError(j, TypeName<T>());
    }
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Decode(st, j, *v);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) {
      st.TypeError(j, TypeName<T>());
      return;
    }
    v.clear();
    v.resize(j.size());
    size_t i = 0;
    for (const auto& e : j) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        Decode(st, e, b);
        v[i] = b;
      } else {
        Decode(st, e, v[i]);
      }
      ++i;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_object()) {
      st.TypeError(j, TypeName<T>());
      return;
    }
    for (const auto& [key, item] : j.items()) {
      typename T::mapped_type e{};
      Decode(st, item, e);
      v.insert_or_assign(key, std::move(e));
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    TakeUntyped(st, j, v);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    TakeUntyped(st, j, v.value);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.data.clear();
    if (Error err = Writer(v.data, false).Tree(j, false)) st.Fail(err.Text());
  } else if constexpr (Record<T>) {
    DecodeRecord(st, j, v);
  } else {
    static_assert(kUnsupported<T>, "type has no JSON form: add Fields() or a json::Codec specialisation");
  }
}

template <class T>
Error MarshalTo(std::string& out, const T& v, bool escape_html) {
  try {
    Writer w(out, escape_html);
    return Encode(w, v);
  } catch (const std::exception& e) {
    return errors::Plain(std::string("json: ") + e.what());
  }
}

// Decodes `j` into v; with `owned` the untyped parts of `j` are moved into v, which leaves `j` hollow.
template <class T>
Error DecodeTree(const Value& j, T& v, bool owned = false) {
  DecodeState st;
  st.owned = owned;
  Decode(st, j, v);
  return st.err;
}

// Reads the text of the next document from a stream; false at the end of the stream (err set on a bad stream).
bool NextDocument(std::istream& in, std::string& doc, Error& err);
bool MoreDocuments(std::istream& in);

}  // namespace detail

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = detail::MarshalTo(out, v, true)) return Result<std::string>(std::move(err));
  return Result<std::string>(std::move(out));
}

template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto r = Marshal(v);
  if (r.err) return r;
  return Result<std::string>(detail::Indent(r.value(), prefix, indent));
}

// Decodes one document into v; a document beyond `limits` fails as soon as the parser reaches the excess.
template <class T>
Error Unmarshal(std::string_view data, T& v, const Limits& limits = {}) {
  if constexpr (std::is_same_v<T, Value>) {
    return detail::Parse(data, v, true, limits);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return detail::Parse(data, v.value, true, limits);
  } else {
    Value tree;
    if (Error err = detail::Parse(data, tree, false, limits)) return err;
    try {
      detail::TextDecode text;
      return detail::DecodeTree(tree, v, /*owned=*/true);
    } catch (const std::exception& e) {
      return errors::Plain(std::string("json: ") + e.what());
    }
  }
}

// `s` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, as the encoder writes texts:
// for texts that are stored or passed on as they are (database rows do not take invalid UTF-8).
std::string ValidUTF8(std::string_view s);

// The untyped form of v: what decoding Marshal(v) into a Value gives.
template <class T>
Result<Value> ToValue(const T& v) {
  auto text = Marshal(v);
  if (text.err) return Result<Value>(std::move(text.err));
  Value out;
  if (Error err = Unmarshal(text.value(), out)) return Result<Value>(std::move(err));
  return Result<Value>(std::move(out));
}

// Decodes an untyped value into v, as Unmarshal does with a document.
template <class T>
Error FromValue(const Value& j, T& v) {
  try {
    return detail::DecodeTree(j, v);
  } catch (const std::exception& e) {
    return errors::Plain(std::string("json: ") + e.what());
  }
}

// Writes one document per Encode, each followed by a newline.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(&out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  void SetEscapeHTML(bool on) { escape_html_ = on; }

  template <class T>
  Error Encode(const T& v) {
    std::string text;
    if (Error err = detail::MarshalTo(text, v, escape_html_)) return err;
    if (!prefix_.empty() || !indent_.empty()) text = detail::Indent(text, prefix_, indent_);
    text.push_back('\n');
    return write(text);
  }

 private:
  Error write(const std::string& text);

  std::ostream* out_;
  std::string prefix_, indent_;
  bool escape_html_ = true;
};

// Reads a stream of documents (separated by white space or not), one per Decode.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(&in) {}

  template <class T>
  Error Decode(T& v) {
    std::string doc;
    Error err;
    if (!detail::NextDocument(*in_, doc, err)) return err ? err : errors::Plain("EOF");
    return Unmarshal(doc, v);
  }
  // Whether another document follows.
  bool More() { return detail::MoreDocuments(*in_); }

 private:
  std::istream* in_;
};

inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }
inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }

// Deep copy through JSON: encodes src and decodes the text into dst.
template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return errors::New("dst cannot be nil");
  if (src == nullptr) return errors::New("src cannot be nil");
  auto enc = Marshal(*src);
  if (enc.err) return errors::New(fmt::sprintf("unable to marshal src: %s", enc.err.Text()));
  if (Error err = Unmarshal(enc.value(), *dst)) {
    return errors::New(fmt::sprintf("unable to unmarshal into dst: %s", err.Text()));
  }
  return nullptr;
}

}  // namespace dms::json

// A record's codec compiled once. The record's header names it with DMS_JSON_EXTERN(T) (at global scope, after
// the record) and one source of its unit with DMS_JSON_INSTANTIATE(T); every other user of T then calls that copy
// instead of compiling the codec of T, and of every record T holds, again.
#define DMS_JSON_EXTERN(...)                                                                                           \
  extern template ::dms::Error dms::json::detail::EncodeRecord<__VA_ARGS__>(::dms::json::Writer&, const __VA_ARGS__&); \
  extern template void dms::json::detail::DecodeRecord<__VA_ARGS__>(::dms::json::detail::DecodeState&,                 \
                                                                    const ::dms::json::Value&, __VA_ARGS__&)
#define DMS_JSON_INSTANTIATE(...)                                                                               \
  template ::dms::Error dms::json::detail::EncodeRecord<__VA_ARGS__>(::dms::json::Writer&, const __VA_ARGS__&); \
  template void dms::json::detail::DecodeRecord<__VA_ARGS__>(::dms::json::detail::DecodeState&,                 \
                                                             const ::dms::json::Value&, __VA_ARGS__&)
