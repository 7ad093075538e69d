// Field types shared by the platform records.
//
// - Object: a generic JSON object that may be absent. Absent and {} differ in memory (a conversion stores "{}" for
//   an empty document but nothing for an absent one); both are left out of JSON under kOmitEmpty.
// - List<T>: a list that may be absent, with the same split between absent and [].
// - Ptr<T>: an optional nested record held on the heap, so that kinds can refer to one another (a dashboard names
//   its site, the site its dashboard). Copies are deep.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::entitys {

// Keys of the platform records are, as a rule, left out when empty.
inline constexpr unsigned kOmit = json::kOmitEmpty;

class Object {
 public:
  Object() = default;  // absent
  // A present object; a null value gives an absent one. Anything but an object or null is not accepted (absent).
  explicit Object(json::Value v);
  static Object Empty() { return Object(json::Value::object()); }

  bool present() const { return !v_.is_null(); }
  bool empty() const { return v_.is_null() || v_.empty(); }
  size_t size() const { return v_.is_null() ? 0 : v_.size(); }
  bool contains(std::string_view key) const { return v_.is_object() && v_.contains(key); }

  // The value (null when absent).
  const json::Value& value() const { return v_; }
  // The value to change; an absent object becomes {} first.
  json::Value& mutable_value();
  // The member under key, or null.
  const json::Value& at(std::string_view key) const;
  json::Value& operator[](const std::string& key) { return mutable_value()[key]; }

  void reset() { v_ = nullptr; }
  bool operator==(const Object&) const = default;

 private:
  json::Value v_;  // null or an object
};

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;  // absent
  List(std::initializer_list<T> items) : v_(std::vector<T>(items)) {}
  explicit List(std::vector<T> items) : v_(std::move(items)) {}
  static List Empty() { return List(std::vector<T>{}); }

  bool present() const { return v_.has_value(); }
  bool empty() const { return !v_ || v_->empty(); }
  size_t size() const { return v_ ? v_->size() : 0; }

  // The entries (none when absent).
  const std::vector<T>& items() const { return v_ ? *v_ : kNone(); }
  // The entries to change; an absent list becomes present first.
  std::vector<T>& mutable_items() {
    if (!v_) v_.emplace();
    return *v_;
  }
  void push_back(T item) { mutable_items().push_back(std::move(item)); }
  const T& operator[](size_t i) const { return (*v_)[i]; }
  T& operator[](size_t i) { return (*v_)[i]; }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  iterator begin() { return v_ ? v_->begin() : iterator(); }
  iterator end() { return v_ ? v_->end() : iterator(); }

  void reset() { v_.reset(); }
  bool operator==(const List&) const = default;

 private:
  static const std::vector<T>& kNone() {
    static const std::vector<T> none;
    return none;
  }
  std::optional<std::vector<T>> v_;
};

template <class T>
class Ptr {
 public:
  Ptr() = default;                                     // absent
  Ptr(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: a present record converts implicitly
  Ptr(const Ptr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Ptr(Ptr&&) noexcept = default;
  Ptr& operator=(const Ptr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Ptr& operator=(Ptr&&) noexcept = default;
  ~Ptr() = default;

  bool present() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T* get() { return p_.get(); }
  // The record, made with default values when absent.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  bool operator==(const Ptr& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return *p_ == *o.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

namespace detail {
// "json: cannot unmarshal <kind> into value of type <type>".
Error TypeError(const json::Value& j, std::string_view type);
}  // namespace detail

}  // namespace dms::entitys

namespace dms::json {

template <>
struct Codec<entitys::Object> {
  static Error Encode(Writer& w, const entitys::Object& v) { return w.Tree(v.value(), true); }
  static Error Decode(const Value& j, entitys::Object& v);
  static bool IsEmpty(const entitys::Object& v) { return v.empty(); }
};

template <class T>
struct Codec<entitys::List<T>> {
  static Error Encode(Writer& w, const entitys::List<T>& v) {
    if (!v.present()) {
      w.Null();
      return nullptr;
    }
    return json::detail::Encode(w, v.items());
  }
  static Error Decode(const Value& j, entitys::List<T>& v) {
    if (j.is_null()) {
      v.reset();
      return nullptr;
    }
    if (!j.is_array()) return entitys::detail::TypeError(j, json::detail::TypeName<std::vector<T>>());
    std::vector<T> items;
    Error err = json::FromValue(j, items);
    v = entitys::List<T>(std::move(items));
    return err;
  }
  static bool IsEmpty(const entitys::List<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<entitys::Ptr<T>> {
  static Error Encode(Writer& w, const entitys::Ptr<T>& v) {
    if (!v) {
      w.Null();
      return nullptr;
    }
    return json::detail::Encode(w, *v);
  }
  static Error Decode(const Value& j, entitys::Ptr<T>& v) {
    if (j.is_null()) {
      v.reset();
      return nullptr;
    }
    if (!v) v.emplace();
    return json::FromValue(j, *v);
  }
  static bool IsEmpty(const entitys::Ptr<T>& v) { return !v; }
};

}  // namespace dms::json
