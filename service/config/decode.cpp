#include "service/config/decode.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dms::config::detail {

namespace {

// Folds only A to Z, so bytes outside ASCII must match exactly and the locale plays no part.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error bad() { return errors::Plain("bad value"); }

}  // namespace

const json::Value* FindKey(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // Scans linearly and returns the first match in the object's iteration order; the pointer refers
  // into `obj`.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

json::Value* FindKey(json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

Error TypeError(const std::string& path, std::string_view want) {
  return errors::New("cannot decode '" + (path.empty() ? std::string("settings") : path) + "': expected " +
                     std::string(want));
}

std::string Join(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

Result<std::string> ToText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  // Must come before the signed test, which also holds for unsigned values and would turn those
  // above the int64 maximum negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole values below 1e15 print without fraction or exponent, so 3.0 gives "3"; 2.5 goes on to
    // the shortest round-trip form.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  return bad();
}

Result<bool> ToBool(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (!v.is_string()) return bad();
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty()) return false;
  // Spellings are matched exactly and untrimmed: "True" passes, "tRUE" and " true" fail.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return bad();
}

Result<int64_t> ToInt(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole numbers only: a fraction where an integer belongs is a mistake, not something to round away.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return bad();
    // The 9.2e18 limit lies just below 2^63, about 9.223e18, so this cast cannot overflow.
    return static_cast<int64_t>(d);
  }
  if (v.is_boolean()) return static_cast<int64_t>(v.get<bool>());
  if (!v.is_string()) return bad();
  std::string_view s = trim(v.get_ref<const std::string&>());
  if (s.empty()) return int64_t{0};
  if (s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // "3.0" reads as 3; "3.5" does not.
    auto d = ToDouble(v);
    if (d.err) return bad();
    // The argument is now a float, so the recursion ends in the float branch with its whole-number
    // and range checks: "1e3" gives 1000.
    return ToInt(json::Value(d.value()));
  }
  return out;
}

Result<uint64_t> ToUint(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) {
    std::string_view s = trim(v.get_ref<const std::string&>());
    // Parsing directly as unsigned keeps texts above the int64 maximum, such as
    // "18446744073709551615", which ToInt would reject.
    if (!s.empty() && s.front() != '-') {
      if (s.front() == '+') s.remove_prefix(1);
      uint64_t out = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return out;
    }
  }
  auto i = ToInt(v);
  if (i.err || i.value() < 0) return bad();
  return static_cast<uint64_t>(i.value());
}

Result<double> ToDouble(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_string()) return bad();
  std::string s(trim(v.get_ref<const std::string&>()));
  if (s.empty()) return 0.0;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Rejects trailing characters ("3x"), overflow ("1e999") and the "inf" and "nan" that strtod
  // accepts. errno has to be cleared beforehand, since strtod never resets it.
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return bad();
  return d;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  // A blank text has no items, but otherwise empty items are kept: "a,,b" gives three and "a,"
  // gives two.
  if (trim(text).empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(trim(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace dms::config::detail
