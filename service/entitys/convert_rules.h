// The field rules shared by the record conversions (internal to the conversion sources).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/entitys/convert.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/util/timex/timex.h"

namespace dms::entitys::rules {

// "<kind> field <name> err, <cause>".
inline Error Fail(std::string_view msg, const Error& cause) { return errors::New(errors::Sprintf(msg, cause.Text())); }
// "<kind> field <name> index [<i>] err, <cause>".
inline Error FailAt(std::string_view msg, size_t i, const Error& cause) {
  return errors::New(errors::Sprintf(msg, static_cast<int>(i), cause.Text()));
}
inline Error Missing(std::string_view kind) { return errors::New(std::string(kind) + " is nil"); }

template <class D>
bool Present(const D& d) {
  if constexpr (std::is_same_v<D, json::Value>) {
    return !d.is_null();
  } else if constexpr (json::detail::IsOptional<D>::value) {
    return d.has_value();
  } else {
    return d.present();
  }
}

// set when non-empty
inline void NonEmpty(const std::string& in, std::optional<std::string>& out) {
  if (!in.empty()) out = in;
}
// when present
inline void WhenPresent(const std::optional<std::string>& in, std::string& out) {
  if (in) out = *in;
}

// encoded: the JSON text of a present document; with `entries`, a document without entries stays absent.
template <class D>
Error Encoded(const D& d, std::optional<std::string>& out, std::string_view msg, bool entries = false) {
  if (!Present(d)) return nullptr;
  if constexpr (!std::is_same_v<D, json::Value> && !json::detail::IsOptional<D>::value) {
    if (entries && d.empty()) return nullptr;
  }
  auto text = json::Marshal(d);
  if (text.err) return msg.empty() ? text.err : Fail(msg, text.err);
  out = std::move(text.value());
  return nullptr;
}

// encoded into a JSON column: the document is checked by writing it, and kept as a tree.
inline Error EncodedTree(const Object& d, json::Value& out, std::string_view msg) {
  if (!d.present()) return nullptr;
  auto text = json::Marshal(d);
  if (text.err) return Fail(msg, text.err);
  out = d.value();
  return nullptr;
}

// decoded: a present text is decoded into the field; an empty text fails unless `when_non_empty`.
template <class D>
Error Decoded(const std::optional<std::string>& in, D& out, std::string_view msg, bool when_non_empty = false) {
  if (!in || (when_non_empty && in->empty())) return nullptr;
  D v{};
  if (Error err = json::Unmarshal(*in, v)) return Fail(msg, err);
  out = std::move(v);
  return nullptr;
}

// decoded from a JSON column.
inline Error DecodedTree(const json::Value& in, Object& out, std::string_view msg) {
  if (in.is_null()) return nullptr;
  Object v;
  if (Error err = json::FromValue(in, v)) return Fail(msg, err);
  out = std::move(v);
  return nullptr;
}

// parsed: a non-empty time text read by the layout guessed from it, as a wall-clock time in `loc`.
inline Result<std::optional<json::TimePoint>> ParseIn(const std::string& text, const timex::Location& loc) {
  if (text.empty()) return std::optional<json::TimePoint>();
  auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, loc);
  if (t.err) return Result<std::optional<json::TimePoint>>(std::move(t.err));
  return std::optional<json::TimePoint>(t.value());
}
inline Error Parsed(const std::string& text, std::optional<json::TimePoint>& out, std::string_view msg) {
  auto t = ParseIn(text, timex::Location::Local());
  if (t.err) return Fail(msg, t.err);
  if (t.value()) out = t.value();
  return nullptr;
}

// as text: RFC 3339 to the second.
inline void AsText(const std::optional<json::TimePoint>& in, std::string& out) {
  if (in) out = timex::FormatRFC3339(*in);
}

// reference: the id of a present nested shape.
template <class P>
void Ref(const Ptr<P>& p, std::string& out) {
  if (p) out = p->ID;
}

// record id: toString of the "id" of the record object.
inline std::string RecordId(const Object& o) { return toString(o.at("id")); }

// nested: a shape filled from the loaded record.
template <class S, class E>
Error Nested(const Ptr<E>& e, Ptr<S>& out, std::string_view msg) {
  if (!e) return nullptr;
  S s;
  if (Error err = FromEntity(s, e.get())) return Fail(msg, err);
  out = std::move(s);
  return nullptr;
}

// list: shapes filled from the loaded records in order, with their ids.
template <class S, class E>
Error ListOf(const std::vector<E>& e, std::vector<S>& out, const List<std::string>& ids, List<std::string>& out_ids,
             std::string_view msg) {
  if (e.empty()) return nullptr;
  std::vector<S> list(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    if (Error err = FromEntity(list[i], &e[i])) return FailAt(msg, i, err);
  }
  out = std::move(list);
  out_ids = ids;
  return nullptr;
}

}  // namespace dms::entitys::rules
