#include "service/util/formatx/formatx.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <typeinfo>

namespace dms::formatx {
namespace {

std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation without a precision gives the shortest digits that read back the same, never an exponent.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

template <class T>
bool holds(const std::any& a) {
  return a.type() == typeid(T);
}

template <class T>
std::string integerText(const std::any& a) {
  return std::to_string(std::any_cast<T>(a));
}

}  // namespace

std::string InterfaceTypeToString(const std::any& t) {
  if (!t.has_value()) return {};
  if (holds<json::Value>(t)) return InterfaceTypeToString(std::any_cast<const json::Value&>(t));
  if (holds<std::string>(t)) return std::any_cast<const std::string&>(t);
  if (holds<std::string_view>(t)) return std::string(std::any_cast<std::string_view>(t));
  if (holds<const char*>(t)) {
    const char* s = std::any_cast<const char*>(t);
    return s ? std::string(s) : std::string();
  }
  if (holds<bool>(t)) return std::any_cast<bool>(t) ? "true" : "false";
  if (holds<double>(t)) return floatText(std::any_cast<double>(t));
  if (holds<float>(t)) return floatText(static_cast<double>(std::any_cast<float>(t)));
  if (holds<signed char>(t)) return std::to_string(static_cast<int>(std::any_cast<signed char>(t)));
  if (holds<unsigned char>(t)) return std::to_string(static_cast<unsigned>(std::any_cast<unsigned char>(t)));
  if (holds<short>(t)) return integerText<short>(t);
  if (holds<unsigned short>(t)) return integerText<unsigned short>(t);
  if (holds<int>(t)) return integerText<int>(t);
  if (holds<unsigned>(t)) return integerText<unsigned>(t);
  if (holds<long>(t)) return integerText<long>(t);
  if (holds<unsigned long>(t)) return integerText<unsigned long>(t);
  if (holds<long long>(t)) return integerText<long long>(t);
  if (holds<unsigned long long>(t)) return integerText<unsigned long long>(t);
  return {};
}

std::string InterfaceTypeToString(const json::Value& t) {
  switch (t.type()) {
    case json::Value::value_t::string:
      return t.get_ref<const std::string&>();
    case json::Value::value_t::boolean:
      return t.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer:
      return std::to_string(t.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(t.get<uint64_t>());
    case json::Value::value_t::number_float:
      return floatText(t.get<double>());
    default:
      return {};
  }
}

namespace {
bool isEmptyText(const std::any& a) {
  if (holds<std::string>(a)) return std::any_cast<const std::string&>(a).empty();
  if (holds<std::string_view>(a)) return std::any_cast<std::string_view>(a).empty();
  if (holds<const char*>(a)) {
    const char* s = std::any_cast<const char*>(a);
    return s && *s == '\0';
  }
  if (holds<json::Value>(a)) {
    const auto& v = std::any_cast<const json::Value&>(a);
    return v.is_string() && v.get_ref<const std::string&>().empty();
  }
  return false;
}
}  // namespace

std::vector<std::string> InterfaceListToStringList(const std::vector<std::any>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (isEmptyText(p)) {
      out.emplace_back();
      continue;
    }
    if (auto s = InterfaceTypeToString(p); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> InterfaceListToStringList(const json::Value& params) {
  std::vector<std::string> out;
  if (!params.is_array()) return out;
  for (const auto& p : params) {
    if (p.is_string() && p.get_ref<const std::string&>().empty()) {
      out.emplace_back();
      continue;
    }
    if (auto s = InterfaceTypeToString(p); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Seconds since the Unix epoch as 8 bytes, then the nanoseconds within that second as 4, both big-endian.
json::Value timeValue(int64_t secs, uint32_t nanos) {
  std::vector<std::uint8_t> bytes(12);
  const auto s = static_cast<uint64_t>(secs);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return json::Value::binary(std::move(bytes), kTimeValueSubtype);
}

template <class D>
json::Value timeValueOf(std::chrono::sys_time<D> t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return timeValue(secs.time_since_epoch().count(), static_cast<uint32_t>(nanos));
}

struct Parts {
  int64_t secs;
  uint32_t nanos;
};

std::optional<Parts> timeParts(const json::Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kTimeValueSubtype || b.size() != 12) return std::nullopt;
  uint64_t s = 0;
  uint32_t n = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | b[i];
  for (int i = 8; i < 12; ++i) n = (n << 8) | b[i];
  return Parts{static_cast<int64_t>(s), n};
}

}  // namespace

json::Value TimeValue(Time t) { return timeValueOf(t); }
json::Value TimeValue(timex::MicroTime t) { return timeValueOf(t); }

std::optional<Time> GetTimeValue(const json::Value& v) {
  auto p = timeParts(v);
  if (!p) return std::nullopt;
  // A nanosecond time point holds 1677 to 2262: instants beyond are clamped to its ends.
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count() - 1;
  if (p->secs > kMaxSecs) return Time::max();
  if (p->secs < -kMaxSecs) return Time::min();
  return Time(std::chrono::seconds(p->secs)) + std::chrono::nanoseconds(p->nanos);
}

std::optional<timex::MicroTime> GetTimeValueMicros(const json::Value& v) {
  auto p = timeParts(v);
  if (!p) return std::nullopt;
  return timex::MicroTime(std::chrono::seconds(p->secs)) + std::chrono::microseconds(p->nanos / 1000);
}

}  // namespace dms::formatx
