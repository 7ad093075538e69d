#include "service/flow/expr/jsonpath.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace dms::flow::expr {

namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr int kMaxDepth = 512;  // nesting beyond this is no document of ours

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(std::string_view d, size_t p) {
  while (p < d.size() && isWs(d[p])) ++p;
  return p;
}

// Just past the string token that starts at p (a quote), or kNone.
size_t skipString(std::string_view d, size_t p) {
  for (++p; p < d.size(); ++p) {
    if (d[p] == '\\') {
      ++p;
    } else if (d[p] == '"') {
      return p + 1;
    }
  }
  return kNone;
}

// Just past the value that starts at p, or kNone. Only the shape is followed; the document was parsed before.
size_t skipValue(std::string_view d, size_t p) {
  if (p >= d.size()) return kNone;
  if (d[p] == '"') return skipString(d, p);
  if (d[p] == '{' || d[p] == '[') {
    int depth = 0;
    while (p < d.size()) {
      char c = d[p];
      if (c == '"') {
        p = skipString(d, p);
        if (p == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return kNone;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return kNone;
  }
  // A number, true, false or null: up to the next delimiter.
  size_t q = p;
  while (q < d.size() && !isWs(d[q]) && d[q] != ',' && d[q] != '}' && d[q] != ']') ++q;
  return q == p ? kNone : q;
}

// The text of the string token [b, e).
std::optional<std::string> keyText(std::string_view d, size_t b, size_t e) {
  std::string_view raw = d.substr(b + 1, e - b - 2);
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  json::Value v;
  if (json::Unmarshal(d.substr(b, e - b), v) || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The start of member `key` of the object at p, or kNone.
size_t member(std::string_view d, size_t p, std::string_view key) {
  p = skipWs(d, p + 1);
  if (p < d.size() && d[p] == '}') return kNone;
  while (p < d.size() && d[p] == '"') {
    size_t ke = skipString(d, p);
    if (ke == kNone) return kNone;
    auto k = keyText(d, p, ke);
    size_t v = skipWs(d, ke);
    if (!k || v >= d.size() || d[v] != ':') return kNone;
    v = skipWs(d, v + 1);
    if (*k == key) return v;
    size_t ve = skipValue(d, v);
    if (ve == kNone) return kNone;
    p = skipWs(d, ve);
    if (p >= d.size() || d[p] != ',') return kNone;
    p = skipWs(d, p + 1);
  }
  return kNone;
}

// The start of element `index` of the array at p, or kNone.
size_t element(std::string_view d, size_t p, std::string_view index) {
  if (index.empty() || index.size() > 9) return kNone;
  size_t n = 0;
  for (char c : index) {
    if (c < '0' || c > '9') return kNone;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  p = skipWs(d, p + 1);
  if (p < d.size() && d[p] == ']') return kNone;
  for (size_t i = 0; p < d.size(); ++i) {
    if (i == n) return p;
    size_t e = skipValue(d, p);
    if (e == kNone) return kNone;
    p = skipWs(d, e);
    if (p >= d.size() || d[p] != ',') return kNone;
    p = skipWs(d, p + 1);
  }
  return kNone;
}

}  // namespace

PathResult Lookup(std::string_view doc, std::string_view path) {
  PathResult out;
  if (path.empty()) return out;
  size_t p = skipWs(doc, 0);
  for (size_t from = 0;;) {
    size_t dot = path.find('.', from);
    std::string_view seg = path.substr(from, dot == kNone ? kNone : dot - from);
    if (p >= doc.size()) return out;
    if (doc[p] == '{') {
      p = member(doc, p, seg);
    } else if (doc[p] == '[') {
      p = element(doc, p, seg);
    } else {
      return out;
    }
    if (p == kNone) return out;
    if (dot == kNone) break;
    from = dot + 1;
  }
  size_t e = skipValue(doc, p);
  if (e == kNone) return out;
  std::string_view raw = doc.substr(p, e - p);
  if (json::Unmarshal(raw, out.value)) return PathResult{};
  out.exists = true;
  switch (raw.front()) {
    case '{':
      out.type = JsonType::kObject;
      out.text = std::string(raw);
      break;
    case '[':
      out.type = JsonType::kArray;
      out.text = std::string(raw);
      break;
    case '"':
      out.type = JsonType::kString;
      out.text = out.value.get<std::string>();
      break;
    case 't':
    case 'f':
      out.type = JsonType::kBool;
      out.text = std::string(raw);
      break;
    case 'n':
      out.type = JsonType::kNull;
      break;
    default:
      out.type = JsonType::kNumber;
      out.text = std::string(raw);
  }
  return out;
}

}  // namespace dms::flow::expr
