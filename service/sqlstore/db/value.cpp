/*
 * Converts parameters and times between C++ values, JSON values and the text a database reads.
 * FormatTime and ParseTime are counterparts working in the process's time zone, so text without an
 * offset reads back as the same instant only under the same zone. ParamFromJson picks the Param
 * alternative for a JSON value. ParamText turns an alternative into text, which PostgresArrayText
 * then quotes element by element.
 */
#include "service/sqlstore/db/value.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <ctime>

#include "service/util/formatx/formatx.h"

namespace dms::sqlstore::db {

namespace {

bool ReadInt(std::string_view s, size_t pos, size_t n, int& out) {
  // The length is tested before any character is read, so callers may pass a position near or past
  // the end. On failure `out` keeps its old value.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatTime(Time t, bool fraction) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives secs
  // 0 and frac -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && frac != 0) out += fmt::format(".{:06d}", frac);
  return out;
}

std::string FormatRFC3339(Time t) {
  std::string s = FormatTime(t, true);
  // Index 10 is the space between date and time as long as the year takes four characters, which
  // holds for years 0 to 9999.
  s[10] = 'T';
  // Rounded down as in FormatTime, so the offset belongs to the very second that was printed,
  // daylight saving included.
  std::time_t tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off because dividing a negative offset would put a minus into both fields;
  // -12600 seconds prints as "-03:30".
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<Time> ParseTime(std::string_view s) {
  std::tm tm{};
  int y, mo, d;
  // The order of these tests guards the indexing: the size is known to be at least 10 before s[4]
  // and s[7] are read.
  if (!ReadInt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !ReadInt(s, 5, 2, mo) || s[7] != '-' ||
      !ReadInt(s, 8, 2, d)) {
    return std::nullopt;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  size_t pos = 10;
  int64_t micros = 0;
  // The time part is optional. After a bare date pos stays at 10, and whatever follows must be a
  // zone.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    int h, mi, se;
    if (!ReadInt(s, pos + 1, 2, h) || s.size() < pos + 9 || s[pos + 3] != ':' || !ReadInt(s, pos + 4, 2, mi) ||
        s[pos + 6] != ':' || !ReadInt(s, pos + 7, 2, se)) {
      return std::nullopt;
    }
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Digits past the sixth are dropped, not rounded, and missing ones are filled with zeros
        // below: ".5" gives 500000, ".1234567" gives 123456.
        if (digits < 6) micros = micros * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      for (; digits < 6; ++digits) micros *= 10;
    }
  }
  std::optional<int> offset_secs;
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      offset_secs = 0;
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      // The hours need two digits, while the colon and the minutes may be absent: "+08", "+0800"
      // and "+08:00" each give 28800 seconds.
      if (!ReadInt(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size()) {
        if (!ReadInt(s, pos, 2, om)) return std::nullopt;
        pos += 2;
      }
      offset_secs = sign * (oh * 3600 + om * 60);
    }
  }
  // Leftover characters, even a trailing space, fail the whole parse.
  if (pos != s.size()) return std::nullopt;
  std::time_t secs;
  if (offset_secs) {
    // timegm reads the fields as UTC, so the offset is subtracted: 12:00:00+08:00 becomes 04:00:00
    // UTC.
    secs = timegm(&tm) - *offset_secs;
  } else {
    // -1 lets mktime work out whether daylight saving applied; the 0 set by the initialiser would
    // claim that it did not.
    tm.tm_isdst = -1;
    secs = mktime(&tm);
  }
  return Time(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
}

json::Value TimeValue(Time t) { return formatx::TimeValue(t); }

bool IsTime(const json::Value& v) { return formatx::GetTimeValueMicros(v).has_value(); }

std::optional<Time> GetTime(const json::Value& v) { return formatx::GetTimeValueMicros(v); }

std::string JsonColumnText(const json::Value& v) {
  Result<std::string> text = json::Marshal(json::Ordered{v});
  if (!text.err) return std::move(text.value());
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);  // never throws on bad UTF-8
}

Param ParamFromJson(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return nullptr;
    case json::Value::value_t::boolean:
      return v.get<bool>();
    case json::Value::value_t::number_integer:
      return v.get<int64_t>();
    case json::Value::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64_t maximum are not wrapped.
      return v.get<uint64_t>();
    case json::Value::value_t::number_float:
      return v.get<double>();
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::binary:
      // Time values travel as binaries, so they are tried first; another binary goes on as text.
      if (auto t = GetTime(v)) return *t;
      return JsonColumnText(v);
    default:
      return JsonColumnText(v);
  }
}

std::string DoubleParamText(double d) {
  if (std::isfinite(d) && std::trunc(d) == d) {
    // This also catches negative zero, which the format below would print as "-0".
    if (d == 0) return "0";
    return fmt::format("{:.0f}", d);
  }
  return fmt::format("{}", d);
}

std::string ParamText(const Param& p) {
  struct V {
    // A null and the string "NULL" give the same text, so a caller that must tell them apart
    // checks the alternative first, as PostgresArrayText does.
    std::string operator()(std::nullptr_t) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return DoubleParamText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Time t) const { return FormatTime(t); }
  };
  return std::visit(V{}, p);
}

std::string PostgresArrayText(const std::vector<Param>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    // An unquoted NULL is a null element, while the string "NULL" is quoted below and stays text.
    if (std::holds_alternative<std::nullptr_t>(list[i])) {
      out += "NULL";
      continue;
    }
    // Quotes keep commas, braces and empty strings part of the value. Inside them a quote or
    // backslash gets a backslash, so a"b is written "a\"b".
    out += '"';
    for (char c : ParamText(list[i])) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace dms::sqlstore::db
