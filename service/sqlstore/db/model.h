// Records as rows. A record type's field table (service/json/record.h) carries each stored field's annotation, e.g.
// "column:id;primaryKey;type:varchar(24)". The annotation is parsed once per type into a TableInfo; a Model is a
// type-erased reference to a record, a list of records or anything else the store is handed.
#pragma once

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/json/record.h"
#include "service/sqlstore/db/conn.h"
#include "service/sqlstore/db/db.h"
#include "service/sqlstore/db/value.h"

namespace dms::sqlstore::db {

// The settings of one storage annotation.
struct Annotation {
  struct Index {
    std::string name;  // empty: a name is made from the table and the column
    bool unique = false;
    bool desc = false;
  };
  bool ignored = false;  // "-"
  std::string column;    // from "column:"
  bool primary_key = false;
  bool not_null = false;
  bool auto_increment = false;
  bool auto_create_time = false;
  bool auto_update_time = false;
  std::string type;
  int size = 0;
  int precision = 0;
  int scale = 0;
  std::optional<std::string> default_value;
  std::string comment;
  std::vector<Index> indexes;
};

Annotation ParseAnnotation(std::string_view text);
// The column name of the first "column:" setting that names one, as the store lists a record's columns.
std::optional<std::string> NamedColumn(std::string_view annotation);

enum class FieldKind { kText, kBool, kInt, kUint, kFloat, kTime, kJson };

struct ColumnInfo {
  std::string field;  // record field name
  std::string name;   // column name
  FieldKind kind = FieldKind::kText;
  int bits = 64;  // integers and floats
  bool optional = false;
  Annotation ann;
  std::function<Param(const void*)> get;
  std::function<bool(const void*)> is_zero;
  std::function<Error(void*, const std::optional<std::string>&)> set;  // from the database's text
  std::function<void(void*, Time)> set_time;                           // time fields only
};

struct TableInfo {
  std::vector<ColumnInfo> columns;
  std::vector<std::string> named_columns;  // "column:" names, field order, embedded records not entered
  std::vector<size_t> primary_key;         // indexes into columns

  // Column definitions and indexes in the dialect's terms; index names are made from `table`.
  TableDesc Describe(Dialect d, std::string_view table) const;
  const ColumnInfo* Find(std::string_view column) const;
};

// The SQL type of a column when its annotation names none.
std::string DefaultType(Dialect d, const ColumnInfo& c);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class M>
struct Unwrap {
  using type = M;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <class L>
struct ElemOf {
  using type = void;
};
template <class T, class A>
struct ElemOf<std::vector<T, A>> {
  using type = T;
};
template <class T, size_t N>
struct ElemOf<std::array<T, N>> {
  using type = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {
  using Target = T;
};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {
  using Target = T;
};
template <class C, class D>
struct IsTimePoint : std::false_type {};
template <class D>
struct IsTimePoint<std::chrono::system_clock, D> : std::true_type {};
template <class T>
struct TimeTraits : std::false_type {};
template <class D>
struct TimeTraits<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class>
constexpr bool kUnsupportedColumn = false;

template <class V>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<V, std::string>) {
    return FieldKind::kText;
  } else if constexpr (std::is_same_v<V, bool>) {
    return FieldKind::kBool;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return FieldKind::kInt;
  } else if constexpr (std::is_integral_v<V>) {
    return FieldKind::kUint;
  } else if constexpr (std::is_floating_point_v<V>) {
    return FieldKind::kFloat;
  } else if constexpr (TimeTraits<V>::value) {
    return FieldKind::kTime;
  } else if constexpr (std::is_same_v<V, json::Value> || std::is_same_v<V, json::RawMessage>) {
    return FieldKind::kJson;
  } else {
    static_assert(kUnsupportedColumn<V>, "this member type has no column form");
    return FieldKind::kText;
  }
}

// Member types that have a column form; nested records, lists and other documents stay out of the table.
template <class V>
inline constexpr bool kHasColumnForm =
    std::is_same_v<V, std::string> || std::is_arithmetic_v<V> || TimeTraits<V>::value ||
    std::is_same_v<V, json::Value> || std::is_same_v<V, json::RawMessage>;

template <class V>
Param ToParam(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<V, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(v);
  } else if constexpr (TimeTraits<V>::value) {
    return std::chrono::time_point_cast<Time::duration>(v);
  } else if constexpr (std::is_same_v<V, json::Value>) {
    if (v.is_null()) return nullptr;
    return JsonColumnText(v);
  } else {  // RawMessage
    if (v.data.empty()) return nullptr;
    return v.data;
  }
}

template <class V>
bool IsZero(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == V{};
  } else if constexpr (TimeTraits<V>::value) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (std::is_same_v<V, json::Value>) {
    return v.is_null();
  } else {
    return v.data.empty();
  }
}

Error ParseBool(std::string_view s, bool& out);

template <class V>
Error FromText(const std::string& s, V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    v = s;
  } else if constexpr (std::is_same_v<V, bool>) {
    return ParseBool(s, v);
  } else if constexpr (std::is_integral_v<V>) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      // Decimal texts of integer columns (MySQL sums) still read when they hold a whole number.
      double d = 0;
      auto r2 = std::from_chars(s.data(), s.data() + s.size(), d);
      if (r2.ec != std::errc()) return errors::Plain("cannot read \"" + s + "\" as an integer");
      v = static_cast<V>(d);
    }
  } else if constexpr (std::is_floating_point_v<V>) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) return errors::Plain("cannot read \"" + s + "\" as a number");
  } else if constexpr (TimeTraits<V>::value) {
    auto t = ParseTime(s);
    if (!t) return errors::Plain("cannot read \"" + s + "\" as a time");
    v = std::chrono::time_point_cast<typename V::duration>(*t);
  } else if constexpr (std::is_same_v<V, json::Value>) {
    if (Error err = json::Unmarshal(s, v)) return err;
  } else {
    v.data = s;
  }
  return nullptr;
}

template <class T, class M>
ColumnInfo MakeColumn(const json::FieldDesc<T, M>& d, const Annotation& ann) {
  ColumnInfo c;
  c.field = std::string(d.name);
  c.name = ann.column.empty() ? std::string(d.name) : ann.column;
  c.ann = ann;
  using V = typename Unwrap<M>::type;
  c.optional = IsOptional<M>::value;
  c.kind = KindOf<V>();
  if constexpr (std::is_arithmetic_v<V>) c.bits = static_cast<int>(sizeof(V) * 8);
  auto member = d.member;
  c.get = [member](const void* rec) -> Param {
    const M& m = static_cast<const T*>(rec)->*member;
    if constexpr (IsOptional<M>::value) {
      if (!m) return nullptr;
      return ToParam<V>(*m);
    } else {
      return ToParam<V>(m);
    }
  };
  c.is_zero = [member](const void* rec) {
    const M& m = static_cast<const T*>(rec)->*member;
    if constexpr (IsOptional<M>::value) {
      return !m.has_value();
    } else {
      return IsZero<V>(m);
    }
  };
  c.set = [member](void* rec, const std::optional<std::string>& text) -> Error {
    M& m = static_cast<T*>(rec)->*member;
    if (!text) {
      m = M{};
      return nullptr;
    }
    if constexpr (IsOptional<M>::value) {
      V v{};
      if (Error err = FromText<V>(*text, v)) return err;
      m = std::move(v);
      return nullptr;
    } else {
      return FromText<V>(*text, m);
    }
  };
  if constexpr (TimeTraits<V>::value) {
    c.set_time = [member](void* rec, Time t) {
      static_cast<T*>(rec)->*member = std::chrono::time_point_cast<typename V::duration>(t);
    };
  }
  return c;
}

// Columns of an embedded record are reached through `outer`.
template <class T, class R>
void Rebase(ColumnInfo& c, R T::*outer) {
  auto get = std::move(c.get);
  auto is_zero = std::move(c.is_zero);
  auto set = std::move(c.set);
  auto set_time = std::move(c.set_time);
  c.get = [outer, get](const void* rec) { return get(&(static_cast<const T*>(rec)->*outer)); };
  c.is_zero = [outer, is_zero](const void* rec) { return is_zero(&(static_cast<const T*>(rec)->*outer)); };
  c.set = [outer, set](void* rec, const std::optional<std::string>& s) {
    return set(&(static_cast<T*>(rec)->*outer), s);
  };
  if (set_time) {
    c.set_time = [outer, set_time](void* rec, Time t) { set_time(&(static_cast<T*>(rec)->*outer), t); };
  }
}

template <json::Record T>
void CollectColumns(std::vector<ColumnInfo>& out, std::vector<std::string>* named) {
  json::ForEachField<T>([&](const auto& d) {
    using M = typename std::decay_t<decltype(d)>::Member;
    if constexpr (json::Record<M>) {
      // An embedded record: its stored fields become columns of this table.
      if (d.Has(json::kInline) && d.storage != "-") {
        std::vector<ColumnInfo> inner;
        CollectColumns<M>(inner, nullptr);
        for (auto& c : inner) {
          Rebase<T, M>(c, d.member);
          out.push_back(std::move(c));
        }
      }
    } else if constexpr (kHasColumnForm<typename Unwrap<M>::type>) {
      if (d.storage.empty()) return;
      Annotation ann = ParseAnnotation(d.storage);
      if (ann.ignored) return;
      if (named) {
        if (auto n = NamedColumn(d.storage)) named->push_back(*n);
      }
      out.push_back(MakeColumn(d, ann));
    }
  });
}

template <class T>
concept HasStaticTableName = requires {
  { T::TableName() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasTableName = requires(const T& t) {
  { t.TableName() } -> std::convertible_to<std::string>;
};

}  // namespace detail

// Built once per record type.
template <json::Record T>
const TableInfo& InfoOf() {
  static const TableInfo info = [] {
    TableInfo t;
    detail::CollectColumns<T>(t.columns, &t.named_columns);
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (t.columns[i].ann.primary_key) t.primary_key.push_back(i);
    }
    return t;
  }();
  return info;
}

// Rows as untyped objects (a list of maps as a result).
json::Value RowToJson(const ResultSet& rs, size_t row);

// A type-erased model: what the store was handed as a result, row or migration model.
class Model {
 public:
  Model() = default;

  // A record, a pointer to one (raw, shared or unique), a list (std::vector or std::array) of records, a pointer to
  // such a list, or anything else (which is no record: untyped values, lists of maps, lists of pointers).
  template <class T>
  static Model Of(T& v);
  template <class T>
  static Model Of(T* v) {
    if (v == nullptr) return Model();
    return OfTarget(*v);
  }
  // Rows handed one at a time, as records of T, to `each`, which may keep them; each row's texts are released once
  // it has been handed on, so that a long read is not held twice. An error of `each` ends the read with it.
  template <json::Record T>
  static Model Each(std::function<Error(T&)> each);

  // The record type after one reference step and one list step; nullptr when that is no record type.
  const TableInfo* record() const { return record_; }
  // The record type after one reference step only.
  const TableInfo* direct_record() const { return direct_; }
  bool is_list() const { return list_; }
  // The table name the model reports of itself, if it has one.
  const std::optional<std::string>& table_name() const { return table_name_; }

  // Reads rows into the object: a record takes the first row (no row leaves it as it was); a list is replaced by
  // the rows; untyped values take objects.
  Error Fill(const ResultSet& rs) const {
    if (!fill_) return errors::Plain("unsupported result type");
    return fill_(rs);
  }
  // Whether Drain takes rows a few at a time, as a read hands them on (a model made by Each); else it needs the
  // whole answer at once.
  bool Streams() const { return static_cast<bool>(drain_); }
  // Fill, where the rows may be used up: a model made by Each takes them out of `rs`.
  Error Drain(ResultSet& rs) const {
    if (drain_) return drain_(rs);
    return Fill(rs);
  }
  // The records behind the model (one, or each element of a list).
  std::vector<void*> Records() const { return records_ ? records_() : std::vector<void*>{}; }

 private:
  template <class T>
  static Model OfTarget(T& v);

  const TableInfo* record_ = nullptr;
  const TableInfo* direct_ = nullptr;
  bool list_ = false;
  std::optional<std::string> table_name_;
  std::function<Error(const ResultSet&)> fill_;
  std::function<Error(ResultSet&)> drain_;
  std::function<std::vector<void*>()> records_;
};

Error FillRecord(const TableInfo& info, void* rec, const ResultSet& rs, size_t row);

template <class T>
Model Model::Of(T& v) {
  if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) return Model();
    return OfTarget(*v);
  } else if constexpr (detail::IsSmartPtr<T>::value) {
    if (!v) return Model();
    return OfTarget(*v);
  } else {
    return OfTarget(v);
  }
}

template <class T>
Model Model::OfTarget(T& v) {
  Model m;
  using U = std::remove_const_t<T>;
  if constexpr (json::Record<U>) {
    const TableInfo& info = InfoOf<U>();
    m.record_ = &info;
    m.direct_ = &info;
    if constexpr (detail::HasStaticTableName<U>) {
      m.table_name_ = std::string(U::TableName());
    } else if constexpr (detail::HasTableName<U>) {
      m.table_name_ = std::string(v.TableName());
    }
    if constexpr (!std::is_const_v<T>) {
      m.fill_ = [&v, &info](const ResultSet& rs) -> Error {
        if (rs.rows.empty()) return nullptr;
        return FillRecord(info, &v, rs, 0);
      };
      m.records_ = [&v] { return std::vector<void*>{&v}; };
    } else {
      m.records_ = [&v] { return std::vector<void*>{const_cast<U*>(&v)}; };
    }
  } else if constexpr (detail::IsVector<U>::value || detail::IsArray<U>::value) {
    using E = typename detail::ElemOf<U>::type;
    m.list_ = true;
    if constexpr (json::Record<E>) {
      const TableInfo& info = InfoOf<E>();
      m.record_ = &info;
      if constexpr (detail::HasStaticTableName<E>) m.table_name_ = std::string(E::TableName());
      if constexpr (detail::IsVector<U>::value && !std::is_const_v<T>) {
        m.fill_ = [&v, &info](const ResultSet& rs) -> Error {
          U out(rs.rows.size());
          for (size_t r = 0; r < rs.rows.size(); ++r) {
            if (Error err = FillRecord(info, &out[r], rs, r)) return err;
          }
          v = std::move(out);
          return nullptr;
        };
      }
      m.records_ = [&v] {
        std::vector<void*> out;
        for (auto& e : v) out.push_back(const_cast<E*>(&e));
        return out;
      };
    } else if constexpr (std::is_same_v<E, json::Value> && detail::IsVector<U>::value && !std::is_const_v<T>) {
      m.fill_ = [&v](const ResultSet& rs) -> Error {
        U out;
        for (size_t r = 0; r < rs.rows.size(); ++r) out.push_back(RowToJson(rs, r));
        v = std::move(out);
        return nullptr;
      };
    }
  } else if constexpr (std::is_same_v<U, json::Value> && !std::is_const_v<T>) {
    m.fill_ = [&v](const ResultSet& rs) -> Error {
      if (v.is_object()) {
        if (!rs.rows.empty()) v = RowToJson(rs, 0);
        return nullptr;
      }
      json::Value out = json::Value::array();
      for (size_t r = 0; r < rs.rows.size(); ++r) out.push_back(RowToJson(rs, r));
      v = std::move(out);
      return nullptr;
    };
  }
  return m;
}

template <json::Record T>
Model Model::Each(std::function<Error(T&)> each) {
  Model m;
  const TableInfo& info = InfoOf<T>();
  m.record_ = &info;
  m.list_ = true;
  if constexpr (detail::HasStaticTableName<T>) m.table_name_ = std::string(T::TableName());
  auto one = [each, &info](const ResultSet& rs, size_t r) -> Error {
    T rec{};
    if (Error err = FillRecord(info, &rec, rs, r)) return err;
    return each(rec);
  };
  m.fill_ = [one](const ResultSet& rs) -> Error {
    for (size_t r = 0; r < rs.rows.size(); ++r) {
      if (Error err = one(rs, r)) return err;
    }
    return nullptr;
  };
  m.drain_ = [one](ResultSet& rs) -> Error {
    for (size_t r = 0; r < rs.rows.size(); ++r) {
      Error err = one(rs, r);
      std::vector<std::optional<std::string>>().swap(rs.rows[r]);
      if (err) return err;
    }
    return nullptr;
  };
  m.records_ = [] { return std::vector<void*>{}; };
  return m;
}

// Writing records as rows.

// Every column of one record (auto-create and auto-update times left zero are set to `now`, also in the record).
std::vector<Param> RowOf(const TableInfo& info, void* rec, Time now, std::vector<std::string>* columns);
// The insert of every record of the model.
Result<InsertStmt> InsertOf(const Model& m, const TableRef& t, Time now);
// The non-zero fields of a record, without the key; auto-update times are set to `now`.
std::vector<Assignment> NonZeroOf(const TableInfo& info, void* rec, Time now);
// Every field but the key and a zero auto-create time; auto-update times are set to `now`.
std::vector<Assignment> AllOf(const TableInfo& info, void* rec, Time now);
// "key = value" for each primary-key column of the record; empty when a key is zero.
Cond KeyCond(const TableInfo& info, const void* rec);
// Every key of an object as a column.
std::vector<Assignment> MapAssignments(const json::Value& obj);

}  // namespace dms::sqlstore::db
