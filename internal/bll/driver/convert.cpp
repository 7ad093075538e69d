#include "internal/bll/driver/convert.h"

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/bll/driver/request_parts.h"
#include "internal/codes/codes.h"

namespace dms::bll {
namespace {

using boost::multiprecision::cpp_int;

// Places of the scaling quotient.
constexpr int kQuotientPlaces = 16;
// Bound of `fixed`: rescaling by a huge power of ten would eat memory and time for nothing a double can show.
constexpr int64_t kMaxFixed = 64;
// Bound of the exponent of a factor given as text, for the same reason. A factor below 10^-kMaxTextExponent costs
// nothing (its scale only grows), so small ones keep their exact value and their products round to 0 as they should;
// an exponent beyond kMinTextExponent is read as kMinTextExponent, which still gives 0 for any product.
constexpr int64_t kMaxTextExponent = 1000;
constexpr int64_t kMinTextExponent = -(int64_t{1} << 40);
// Digits per step when a digit string becomes an integer.
constexpr size_t kChunkDigits = 18;

cpp_int pow10(int64_t n) {
  cpp_int r = 1;
  cpp_int base = 10;
  while (n > 0) {
    if (n & 1) r *= base;
    n >>= 1;
    if (n > 0) base *= base;
  }
  return r;
}

// A string of decimal digits as an integer, read in base 10 (the library's own reader takes a leading 0 for octal).
cpp_int fromDigits(std::string_view digits) {
  static const cpp_int kChunk = pow10(kChunkDigits);
  cpp_int r = 0;
  size_t head = digits.size() % kChunkDigits;
  if (head == 0) head = std::min(digits.size(), kChunkDigits);
  for (size_t i = 0; i < digits.size();) {
    const size_t n = i == 0 ? head : kChunkDigits;
    uint64_t chunk = 0;
    for (size_t k = i; k < i + n; ++k) chunk = chunk * 10 + static_cast<uint64_t>(digits[k] - '0');
    r = i == 0 ? cpp_int(chunk) : r * kChunk + chunk;
    i += n;
  }
  return r;
}

// n / d rounded half away from zero.
cpp_int divRound(const cpp_int& n, const cpp_int& d) {
  cpp_int q, r;
  boost::multiprecision::divide_qr(n, d, q, r);  // truncates toward zero
  if (r != 0 && 2 * abs(r) >= abs(d)) q += (n < 0) != (d < 0) ? -1 : 1;
  return q;
}

// An exact decimal: m × 10^-scale, scale ≥ 0.
struct Decimal {
  cpp_int m;
  int64_t scale = 0;

  Decimal rescaled(int64_t s) const { return s <= scale ? *this : Decimal{m * pow10(s - scale), s}; }

  friend Decimal operator+(const Decimal& a, const Decimal& b) {
    int64_t s = std::max(a.scale, b.scale);
    return {a.rescaled(s).m + b.rescaled(s).m, s};
  }
  friend Decimal operator-(const Decimal& a, const Decimal& b) {
    int64_t s = std::max(a.scale, b.scale);
    return {a.rescaled(s).m - b.rescaled(s).m, s};
  }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return {a.m * b.m, a.scale + b.scale}; }
  friend int compare(const Decimal& a, const Decimal& b) {
    int64_t s = std::max(a.scale, b.scale);
    return a.rescaled(s).m.compare(b.rescaled(s).m);
  }

  // a / b rounded to `places` decimal places; b is not zero.
  static Decimal quotient(const Decimal& a, const Decimal& b, int64_t places) {
    // a/b = (A/B) × 10^(sb - sa); shifted by 10^places before the integer division.
    int64_t e = b.scale - a.scale + places;
    cpp_int n = a.m, d = b.m;
    if (e >= 0) {
      n *= pow10(e);
    } else {
      d *= pow10(-e);
    }
    return {divRound(n, d), places};
  }

  // Rounded to n places, half away from zero; a negative n rounds to tens, hundreds, ...
  Decimal rounded(int64_t n) const {
    if (n >= scale) return *this;
    cpp_int q = divRound(m, pow10(scale - n));
    if (n >= 0) return {std::move(q), n};
    return {q * pow10(-n), 0};
  }

  double toDouble() const {
    // Digits and an exponent: strtod rounds correctly and gives ±HUGE_VAL or 0 outside the double range.
    std::string text = m.str();
    text += "e-";
    text += std::to_string(scale);
    return std::strtod(text.c_str(), nullptr);
  }
};

// Reads [sign] digits [. digits] [e|E [sign] digits] with at least one digit before the exponent.
std::optional<Decimal> parseDecimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::string digits;
  int64_t fraction = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (dot) ++fraction;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // One sign at most, then digits: "1e+-1" is no number.
    bool negExp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negExp = s[i++] == '-';
    if (i == s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), mag);
    if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
    if (ec == std::errc::result_out_of_range || mag > static_cast<uint64_t>(-kMinTextExponent)) {
      exp = negExp ? kMinTextExponent : kMaxTextExponent + 1;
    } else {
      exp = negExp ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    }
    i = static_cast<size_t>(p - s.data());
    if (exp > kMaxTextExponent) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Decimal d{fromDigits(digits), fraction - exp};
  if (neg) d.m = -d.m;
  if (d.scale < 0) d = Decimal{d.m * pow10(-d.scale), 0};
  return d;
}

// The shortest decimal that reads back as `v` (finite).
Decimal fromDouble(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 64 bytes hold any shortest double text
  // to_chars writes only forms parseDecimal reads.
  return *parseDecimal(std::string_view(buf, static_cast<size_t>(end - buf)));
}

// The raw parameter as a double, when it is a number.
std::optional<double> numberOf(const json::Value& raw) {
  switch (raw.type()) {
    case json::Value::value_t::number_integer:
      return static_cast<double>(raw.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return static_cast<double>(raw.get<uint64_t>());
    case json::Value::value_t::number_float:
      return raw.get<double>();
    default:
      return std::nullopt;
  }
}

// A decimal integer as Atoi reads it: [sign] digits, in 64 bits.
Result<int64_t> parseInt(const std::string& s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  bool digits = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return errors::Plain(errors::Sprintf("parsing \"%s\": invalid syntax", s));
  std::string text = (neg ? "-" : "") + std::string(body);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  (void)p;  // all digits: only the range can fail
  if (ec != std::errc()) return errors::Plain(errors::Sprintf("parsing \"%s\": value out of range", s));
  return n;
}

const json::Value* member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

void convertKeyValue(std::map<std::string, double>& bounds, const std::string& name, const json::Value& tagValue) {
  const json::Value* v = member(tagValue, name.c_str());
  if (v == nullptr || v->is_null()) return;
  if (auto n = numberOf(*v)) {
    if (std::isfinite(*n)) bounds[name] = *n;
    return;
  }
  if (!v->is_string()) return;
  std::string_view s = v->get_ref<const std::string&>();
  // One sign at most: "+-5" is no number.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return;
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as 0 (or the nearest tiny double), too large as infinity, which is refused below.
    const std::string text(s);
    d = std::strtod(text.c_str(), nullptr);
  }
  if (!std::isfinite(d)) return;
  bounds[name] = d;
}

Result<double> convertValue(const json::Value& form, const json::Value& raw) {
  if (raw.is_null() || raw.is_discarded()) return ErrValNil;

  json::Value copy;
  if (Error err = json::CopyByJson(&copy, &form)) {
    return codes::WrapEmptyData(err, codes::kParamFormCopy);
  }
  if (!copy.is_object()) {
    return codes::WrapEmptyData(errors::New("unable to unmarshal into dst: the form is not an object"),
                                codes::kParamFormCopy);
  }

  std::optional<double> number = numberOf(raw);
  if (!number || !std::isfinite(*number)) return errors::New400Response(codes::kValueNotNumber, "值非数字");
  const Decimal x = fromDouble(*number);
  Decimal v = x;

  std::map<std::string, double> bounds;
  if (const json::Value* tag = member(copy, "tagValue"); tag != nullptr && tag->is_object()) {
    for (const char* name : {"minValue", "maxValue", "minRaw", "maxRaw"}) convertKeyValue(bounds, name, *tag);
  }
  auto bound = [&](const char* name) -> std::optional<Decimal> {
    auto it = bounds.find(name);
    if (it == bounds.end()) return std::nullopt;
    return fromDouble(it->second);
  };
  const auto minValue = bound("minValue"), maxValue = bound("maxValue");
  const auto minRaw = bound("minRaw"), maxRaw = bound("maxRaw");

  if (minValue && compare(v, *minValue) < 0) v = *minValue;
  if (maxValue && compare(v, *maxValue) > 0) v = *maxValue;

  if (minValue && maxValue && minRaw && maxRaw && compare(*minValue, *maxValue) != 0) {
    // From x, not the clamped v: a value outside its range maps outside the raw range.
    Decimal q = Decimal::quotient(x - *minValue, *maxValue - *minValue, kQuotientPlaces);
    v = *minRaw + q * (*maxRaw - *minRaw);
  }

  if (const json::Value* fixed = member(copy, "fixed")) {
    std::optional<int64_t> n;
    if (auto f = numberOf(*fixed)) {
      n = static_cast<int64_t>(
          std::clamp(std::trunc(*f), static_cast<double>(-kMaxFixed), static_cast<double>(kMaxFixed)));
    } else if (fixed->is_string()) {
      auto parsed = parseInt(fixed->get_ref<const std::string&>());
      if (parsed.err) return codes::WrapEmptyData(parsed.err, codes::kFixedNotInteger);
      n = std::clamp(parsed.value(), -kMaxFixed, kMaxFixed);
    }
    if (n) v = v.rounded(*n);
  }

  if (const json::Value* mod = member(copy, "mod")) {
    if (auto f = numberOf(*mod)) {
      if (std::isfinite(*f)) v = v * fromDouble(*f);
    } else if (mod->is_string()) {
      if (auto factor = parseDecimal(mod->get_ref<const std::string&>())) v = v * *factor;
    }
  }

  return v.toDouble();
}

}  // namespace dms::bll
