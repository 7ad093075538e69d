/*
 * Turns values into JSON text and JSON text into trees, with the stream, time and UTF-8 helpers
 * the templates of the header call. Writing goes through Writer, which appends to a caller's
 * string; text passes through AppendString and floating numbers through AppendFloat. Reading goes
 * through ParseUntil, which feeds the library's parser events to a Builder that grows the caller's
 * tree in place and stops at the first limit or error. NextDocument only cuts a stream into
 * documents and leaves judging them to the parser. On failure both directions can leave partial
 * output behind, so callers must look at the Error before using the result.
 */
#include "service/json/json.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <istream>
#include <ostream>

#include "service/json/until.h"

namespace dms::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
struct SafeSets {
  // Control bytes below 0x20 stay false from the zero initialisation, so both tables send them to
  // the escape path.
  bool html[128];
  bool plain[128];
  constexpr SafeSets() : html(), plain() {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeSets kSafe;

// Length of the valid UTF-8 sequence at s[i] (2 to 4), its code point in cp; 0 when invalid.
int Utf8At(std::string_view s, size_t i, uint32_t& cp) {
  // char may be signed, so bytes are widened as unsigned before the range tests and shifts.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(i + 1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Refuses overlong forms, such as E0 80 80, and the surrogate range, which is not valid in
    // UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    // F0 can still start an overlong form and F4 can still pass the last code point, so the
    // decoded value is checked too.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Copies the text in runs: start is the first byte not yet written, and each escape first flushes
// [start, i) and then moves start past the replaced bytes. Text without escapes is thus a single
// append.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (c) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(c));
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    int n = Utf8At(s, i, cp);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      // Skips one byte, not the whole broken sequence, so a valid character right after a bad byte
      // is kept. The cut-off pair E2 82 gives two replacements.
      start = ++i;
      continue;
    }
    // Tested whatever escape_html says: both are legal in JSON but were line terminators inside
    // older JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Shortest round-trip text: plain decimals for 1e-6 <= |x| < 1e21, else exponent form with at least one
// exponent digit ("1e-7", "1e+21").
template <class F>
Error AppendFloat(std::string& out, F v) {
  // to_chars would write "inf" or "nan", which JSON does not have, so these are refused before
  // anything is appended.
  if (!std::isfinite(v)) {
    return errors::Plain(
        fmt::sprintf("json: unsupported value: %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  F a = std::fabs(v);
  // The bounds are cast to F so that a float is compared at its own precision. Zero is kept out,
  // or it would fall below 1e-6 and take the exponent form.
  bool exp = a != 0 && (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. "1e-07" has n = 5, so the 7 moves over the 0 and
  // n becomes 4: "1e-7". Positive exponents start at 21 here and have no leading zero.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return nullptr;
}

// nlohmann texts start with "[json.exception.x.n] "; the rest says what and where.
std::string LibraryText(const char* what) {
  // Cuts the library's bracketed prefix and puts "json: " in its place; text without that prefix
  // is kept whole.
  std::string_view t(what);
  if (!t.empty() && t[0] == '[') {
    auto p = t.find("] ");
    if (p != std::string_view::npos) t.remove_prefix(p + 2);
  }
  return "json: " + std::string(t);
}

// Names a value for TypeError. Numbers carry their text, so a message can show that 1.5 or 300 did
// not fit the target.
std::string JsonKind(const Value& j) {
  switch (j.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      std::string text;
      Writer w(text);
      // Tree fails on NaN and infinities, which leaves no number to quote.
      if (w.Tree(j)) return "number";
      // A whole double is written as an integer; the mark says why it is not one.
      if (j.is_number_float() && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "number " + text;
    }
    default:
      return "null";
  }
}

// Builds a tree from parser events. Keys are appended without the library's linear duplicate search (quadratic on
// large objects); repeated keys are folded when the object ends, keeping the first position and the last value.
class Builder {
 public:
  using Items = std::vector<Value::object_t::value_type, Value::object_t::allocator_type>;

  // Clamping the depth to kMaxDepth holds the bound for the recursive walks even when a caller
  // asks for more; 0 refuses any object or array. A null pointer and an empty function both leave
  // stopped_ null, so put never calls an empty function.
  Builder(Value& root, bool doubles, const Limits& limits, const std::function<bool()>* stopped = nullptr)
      : root_(root),
        doubles_(doubles),
        max_elements_(limits.max_elements),
        max_depth_(std::clamp(limits.max_depth, 0, Limits::kMaxDepth)),
        stopped_(stopped != nullptr && *stopped ? stopped : nullptr) {}

  const std::string& error() const { return error_; }

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  // With doubles_ set, integers beyond 2^53 may be rounded, as a double has 53 bits of precision.
  bool number_integer(Value::number_integer_t v) {
    return (doubles_ ? put(Value(static_cast<double>(v))) : put(Value(v))) != nullptr;
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    return (doubles_ ? put(Value(static_cast<double>(v))) : put(Value(v))) != nullptr;
  }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(Value(v)) != nullptr; }
  bool string(Value::string_t& v) { return put(Value(std::move(v))) != nullptr; }
  // Required by the library's event interface; JSON text has no binary form.
  bool binary(Value::binary_t&) { return put(Value(nullptr)) != nullptr; }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  // The key waits here until the next put takes it. A nested container takes its own key in open,
  // before its first inner key can overwrite it.
  bool key(Value::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Fold must run before the pop, while the top of the stack is still the object being closed. It
  // changes the object's items but not the address of the object itself.
  bool end_object() {
    Fold(stack_.back()->get_ref<Value::object_t&>());
    stack_.pop_back();
    return true;
  }
  // Keeps the message for ParseUntil; returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = LibraryText(ex.what());
    return false;
  }

 private:
  // Null when the element is one too many: the parse stops there, with no more of the tree built.
  Value* put(Value v) {
    // Containers count as well as their contents, keys do not: "[1,2]" is 3 elements, so a limit
    // of 3 accepts it and refuses "[1,2,3]". The count only runs when a limit is set.
    if (max_elements_ != 0 && ++elements_ > max_elements_) {
      error_ = fmt::sprintf("json: document exceeds the limit of %d elements", max_elements_);
      return nullptr;
    }
    // The callback is asked once per kStopCheckEvery elements, not for each one, to keep its cost
    // off the common path.
    if (stopped_ != nullptr && ++built_ % kStopCheckEvery == 0 && (*stopped_)()) {
      error_ = "json: decoding stopped: the request has ended";
      return nullptr;
    }
    // No open container means this value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    // The library's ordered object derives from a vector of pairs. Appending through that base
    // skips its duplicate search, which is why end_object has to fold repeated keys.
    auto& items = static_cast<Items&>(top->get_ref<Value::object_t&>());
    items.emplace_back(std::move(key_), std::move(v));
    return &items.back().second;
  }
  bool open(Value v) {
    // The stack holds the containers now open, so a limit of 2 accepts [[1]] and refuses [[[1]]].
    // Testing before put means the refused container is not added to the tree.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error_ = fmt::sprintf("json: exceeded max depth %d", max_depth_);
      return false;
    }
    Value* child = put(std::move(v));
    if (child == nullptr) return false;
    // Ancestors only grow once this child is closed, so the pointers on the stack stay valid.
    stack_.push_back(child);
    return true;
  }

  // Looks for a repeated key first and rebuilds only when there is one. Up to 8 keys are compared
  // pairwise, at most 28 comparisons; larger objects sort pointers to the keys, so equal keys
  // become neighbours and the items keep their order.
  static void Fold(Value::object_t& obj) {
    auto& items = static_cast<Items&>(obj);
    size_t n = items.size();
    if (n < 2) return;
    bool dup = false;
    if (n <= 8) {
      for (size_t i = 0; i < n && !dup; ++i) {
        for (size_t k = i + 1; k < n && !dup; ++k) dup = items[i].first == items[k].first;
      }
    } else {
      std::vector<const std::string*> keys;
      keys.reserve(n);
      for (const auto& e : items) keys.push_back(&e.first);
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      for (size_t i = 1; i < n && !dup; ++i) dup = *keys[i] == *keys[i - 1];
    }
    if (!dup) return;
    // The views point into items, which must stay unchanged until this map is no longer used.
    std::unordered_map<std::string_view, size_t> first;
    std::vector<size_t> order;  // item indices that open a key
    // Indexed by a key's first position, holding its latest one. For {"a":1,"b":2,"a":3}: order is
    // [0, 1], last[0] is 2 and last[1] is 1, so the result is {"a":3,"b":2}.
    std::vector<size_t> last(n);
    for (size_t i = 0; i < n; ++i) {
      auto [it, fresh] = first.emplace(items[i].first, i);
      if (fresh) order.push_back(i);
      last[it->second] = i;
    }
    Items out;
    out.reserve(order.size());
    // Keys are const inside the pairs and have to be copied; the values can be moved.
    for (size_t i : order) out.emplace_back(items[i].first, std::move(items[last[i]].second));
    items.swap(out);
  }

  Value& root_;
  bool doubles_;
  size_t max_elements_;
  int max_depth_;
  const std::function<bool()>* stopped_;  // the caller's, alive for the parse
  size_t elements_ = 0;
  size_t built_ = 0;
  // Containers still open, innermost last, as pointers into the tree under root_.
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

// Reads exactly n decimal digits at pos. Too short a text or another character gives false and
// leaves out unchanged.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// JSON's own four white space characters, independent of the locale. It takes an int so that a
// stream's peek result can be passed directly.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void Writer::Int(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

Error Writer::Double(double v) { return AppendFloat(out_, v); }
Error Writer::Float(float v) { return AppendFloat(out_, v); }

void Writer::String(std::string_view s) { AppendString(out_, s, escape_html_); }

Error Writer::Time(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not towards zero, so the fraction is not negative before 1970: -0.5 s becomes
  // second -1 plus 500000000 ns.
  auto secs = floor<seconds>(ns);
  long frac = static_cast<long>((ns - secs).count());
  time_t tt = static_cast<time_t>(secs.count());
  struct tm lt;
  // The year is checked in local time, because that is the year written, and before any output is
  // appended.
  if (localtime_r(&tt, &lt) == nullptr || lt.tm_year + 1900 < 0 || lt.tm_year + 1900 > 9999) {
    return errors::Plain("json: time year outside of range [0,9999]");
  }
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                        lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  out_.append(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    // Half a second is ".500000000" and shrinks to ".5". A nonzero fraction has a nonzero digit,
    // so the loop stops before the dot.
    size_t len = std::strlen(f);
    while (f[len - 1] == '0') --len;
    out_.append(f, len);
  }
  // Seconds east of UTC. For -12600 the sign is split off first, then 12600 / 3600 = 3 and 210 %
  // 60 = 30 give "-03:30".
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out_.append("Z\"");
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld\"", sign, off / 3600, (off / 60) % 60);
    out_.append(buf, static_cast<size_t>(n));
  }
  return nullptr;
}

// Recurses into arrays and objects, passing sorted down unchanged. An error ends the walk at once,
// with the text written so far still in the output.
Error Writer::Tree(const Value& v, bool sorted) {
  switch (v.type()) {
    case Value::value_t::null:
      Null();
      return nullptr;
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return nullptr;
    case Value::value_t::number_integer:
      Int(v.get<int64_t>());
      return nullptr;
    case Value::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return nullptr;
    case Value::value_t::number_float:
      return Double(v.get<double>());
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      return nullptr;
    case Value::value_t::array: {
      Char('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) Char(',');
        first = false;
        if (Error err = Tree(e, sorted)) return err;
      }
      Char(']');
      return nullptr;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      Char('{');
      auto item = [&](const std::string& k, const Value& e, bool first) -> Error {
        if (!first) Char(',');
        String(k);
        Char(':');
        return Tree(e, sorted);
      };
      if (!sorted || obj.size() < 2) {
        bool first = true;
        for (const auto& [k, e] : obj) {
          if (Error err = item(k, e, first)) return err;
          first = false;
        }
      } else {
        // Sorts pointers, so the const tree keeps its stored order and no value is copied.
        std::vector<const Value::object_t::value_type*> entries;
        entries.reserve(obj.size());
        for (const auto& e : obj) entries.push_back(&e);
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
        bool first = true;
        for (const auto* e : entries) {
          if (Error err = item(e->first, e->second, first)) return err;
          first = false;
        }
      }
      Char('}');
      return nullptr;
    }
    default:
      return errors::Plain("json: unsupported value: binary or discarded");
  }
}

Error Writer::RawJson(std::string_view text) {
  if (text.empty()) {
    Null();
    return nullptr;
  }
  // Validated before anything is written. The second parse on failure serves only to obtain a
  // message saying what is wrong and where.
  if (!Value::accept(text.begin(), text.end())) {
    Value ignored;
    Error err = detail::Parse(text, ignored);
    return errors::Plain("json: error calling MarshalJSON for raw message: " +
                         (err ? err.Text() : std::string("invalid JSON")));
  }
  bool in_str = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_str) {
      // White space is dropped only outside strings; in_str tells the two apart.
      if (IsSpace(static_cast<unsigned char>(c))) continue;
      if (c == '"') in_str = true;
      out_.push_back(c);
      continue;
    }
    if (c == '\\') {
      out_.push_back(c);
      out_.push_back(text[++i]);  // valid JSON: an escape is never last
      continue;
    }
    if (c == '"') in_str = false;
    // These characters can only occur inside strings in valid JSON, so the replacement does not
    // change the meaning of the document.
    if (escape_html_ && (c == '<' || c == '>' || c == '&')) {
      out_.append("\\u00");
      out_.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out_.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; clearing the lowest bit lets one comparison match
    // both. The loop's own step adds the third byte to the two skipped below.
    if (escape_html_ && static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      out_.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    out_.push_back(c);
  }
  return nullptr;
}

Error Encoder::write(const std::string& text) {
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream state is read after the write, so a stream that had already failed is reported here
  // as well.
  if (!*out_) return errors::Plain("json: write failed");
  return nullptr;
}

namespace detail {

// Joins the keys with dots, as in "user.address.city". Only DecodeRecord pushes to path, so list
// positions and map keys do not appear.
std::string DecodeState::Where() const {
  std::string out;
  for (auto k : path) {
    if (!out.empty()) out.push_back('.');
    out.append(k);
  }
  return out;
}

// A counter and not a flag: when a codec starts another text decode, the end of the inner one must
// not switch off the outer one.
int& TextDecode::depth() {
  thread_local int d = 0;
  return d;
}

void DecodeState::TypeError(const Value& j, const std::string& type) {
  // The first error wins; decoding goes on after it, and later ones are dropped before their text
  // is built.
  if (err) return;
  std::string where = path.empty() ? "value" : "field " + Where();
  err = errors::Plain(fmt::sprintf("json: cannot unmarshal %s into %s of type %s", JsonKind(j), where, type));
}

Error Parse(std::string_view text, Value& out, bool doubles, const Limits& limits) {
  return ParseUntil(text, out, doubles, limits, nullptr);
}

Error ParseUntil(std::string_view text, Value& out, bool doubles, const Limits& limits,
                 const std::function<bool()>* stopped) {
  Builder b(out, doubles, limits, stopped);
  try {
    // False means a syntax error, text after the document, or a Builder that stopped at a limit or
    // on request. Elements already parsed remain in out.
    if (!Value::sax_parse(text.begin(), text.end(), &b)) {
      return errors::Plain(b.error().empty() ? std::string("json: invalid document") : b.error());
    }
  } catch (const std::exception& e) {
    return errors::Plain(LibraryText(e.what()));
  }
  return nullptr;
}

// Works in place and leaves other kinds as they are. A range loop over an object yields its
// values, so both containers share one branch.
void IntsToDoubles(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case Value::value_t::array:
    case Value::value_t::object:
      for (auto& e : v) IntsToDoubles(e);
      break;
    default:
      break;
  }
}

Value WithDoubles(const Value& v) {
  Value out = v;
  IntsToDoubles(out);
  return out;
}

Error ParseTime(std::string_view s, TimePoint& out) {
  using namespace std::chrono;
  auto bad = [&] { return errors::Plain(fmt::sprintf("json: cannot parse time \"%s\" as RFC 3339", std::string(s))); };
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing. The shortest accepted form,
  // "2024-01-02T03:04:05Z", has 20 characters, so s[19] exists below.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.' || s[i] == ',') {
    size_t start = ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, without rounding. ".5" gives nanos = 5 and
      // digits = 1, and the padding loop brings it to 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Digits checks its own bounds, but the colon is indexed directly and needs the length test
    // before it.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses trailing text, days that do not exist such as 30 February, and second 60. out is
  // written only after every check has passed.
  if (i != s.size() || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // The text holds local time, so the offset is subtracted to reach UTC: 01:00:00+02:00 is
  // 23:00:00 of the day before.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec - offset);
  out = time_point_cast<system_clock::duration>(tp + nanoseconds(nanos));
  return nullptr;
}

// Expects valid JSON and does not check it. White space outside strings is dropped, so already
// indented input is laid out afresh.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false, in_str = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (in_str) {
      out.push_back(c);
      // Copies the escaped character along with its backslash, so that \" does not end the string.
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(src[++i]);
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (IsSpace(static_cast<unsigned char>(c))) continue;
    // The line break after an opening bracket waits until the next character shows whether the
    // container is empty. In {"a":1} the quote raises depth to 1 and breaks the line; in {} the
    // closing bracket clears the flag.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_str = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.push_back(c);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" stays on one line
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// AddSlot stores this text for each field in both escape modes, so EncodeRecord appends it without
// escaping keys again.
std::string KeyPrefix(std::string_view key, bool escape_html) {
  std::string out;
  AppendString(out, key, escape_html);
  out.push_back(':');
  return out;
}

// Folds ASCII letters only; other bytes must be equal. DecodeRecord turns to it when the exact
// lookup finds no field.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Consumes the white space but only peeks at what follows, so the next document stays whole. A
// failed stream also ends in false.
bool MoreDocuments(std::istream& in) {
  while (true) {
    int c = in.peek();
    if (c == std::char_traits<char>::eof()) return false;
    if (!IsSpace(c)) return true;
    in.get();
  }
}

// Appends to doc, so the caller passes an empty string. False with err unset means the stream
// ended; false with err set means reading failed.
bool NextDocument(std::istream& in, std::string& doc, Error& err) {
  constexpr int kEof = std::char_traits<char>::eof();
  if (!MoreDocuments(in)) {
    if (in.bad()) err = errors::Plain("json: read failed");
    return false;
  }
  // Taking the first byte unconditionally means each call makes progress, even on a stray
  // delimiter, which the parser then rejects.
  int c = in.get();
  doc.push_back(static_cast<char>(c));
  if (c == '{' || c == '[' || c == '"') {
    // Counts brackets without matching their kinds, and ignores those inside strings: the inner
    // brace of {"a":"}"} does not end the document.
    int depth = c == '"' ? 0 : 1;
    bool in_str = c == '"';
    while (depth > 0 || in_str) {
      c = in.get();
      if (c == kEof) break;  // the parser reports the cut-off document
      doc.push_back(static_cast<char>(c));
      if (in_str) {
        if (c == '\\') {
          c = in.get();
          if (c == kEof) break;
          doc.push_back(static_cast<char>(c));
        } else if (c == '"') {
          in_str = false;
        }
      } else if (c == '"') {
        in_str = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
  } else {
    // A number or a literal ends at white space or a delimiter, which stays in the stream.
    while (true) {
      c = in.peek();
      // End of input is tested first, as it is not a character to search for. "1 2" gives "1" and
      // then "2", and true[ leaves the bracket for the next call.
      if (c == kEof || IsSpace(c) || std::strchr(",:[]{}\"", c) != nullptr) break;
      doc.push_back(static_cast<char>(in.get()));
    }
  }
  if (in.bad()) {
    err = errors::Plain("json: read failed");
    return false;
  }
  return true;
}

}  // namespace detail
std::string ValidUTF8(std::string_view s) {
  std::string out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const int n = Utf8At(s, i, cp);
    if (n > 0) {
      i += static_cast<size_t>(n);
      continue;
    }
    // The replacement is three bytes in place of one, so this leaves room for the first; more of
    // them may grow the string.
    if (out.empty()) out.reserve(s.size() + 2);
    out.append(s.data() + start, i - start);
    out.append("\xEF\xBF\xBD");
    start = ++i;
  }
  // Each replacement moves start to at least 1, so 0 means nothing was replaced and the input is
  // returned as a plain copy.
  if (start == 0) return std::string(s);
  out.append(s.data() + start, s.size() - start);
  return out;
}

}  // namespace dms::json
