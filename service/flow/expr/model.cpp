/*
 * Recognises the markers of the four expression kinds and builds expression objects from the spans
 * found. A scanner takes the visitors from Visitors(), bounds a span with FindStart and FindEnd,
 * and passes it as a node to Visit, which cuts out the path, selector or script parts. Variables
 * and system expressions reject nested expressions, while a script keeps them and fills the gaps
 * with literals. Positions used to cut a span's text are relative to it, whereas those stored in
 * expressions are absolute.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/flow/expr/expr.h"

namespace dms::flow::expr {

namespace {

constexpr std::string_view kPrevNodeStart = "{{";
// The marker has no closing braces, so a selector can follow: {{#$time.date}} leaves ".date". The
// system variable marker includes its dot and so leaves the bare id.
constexpr std::string_view kTimeStart = "{{#$time";
constexpr std::string_view kSystemVariableStart = "{{#$systemVariable.";
constexpr std::string_view kScriptStart = "{#";
constexpr std::string_view kVariableEnd = "}}";
constexpr std::string_view kScriptEnd = "#}";

const std::vector<ExprPtr> kNoChildren;
const std::string kNoVariable;

// The bytes [from, to) of s, clamped to s.
std::string slice(std::string_view s, int64_t from, int64_t to) {
  const auto n = static_cast<int64_t>(s.size());
  from = std::clamp<int64_t>(from, 0, n);
  // The lower limit is the clamped from, so the length is never negative: from 2 and to 1 give an
  // empty string.
  to = std::clamp<int64_t>(to, from, n);
  return std::string(s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends before U+200B, so a zero-width space is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence [b, b+len), or U+FFFD.
char32_t decode(std::string_view s, size_t b, size_t len) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[b + i]); };
  if (len == 1) return u(0);
  if (len == 2) return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
  // For example, E3 80 80 gives 3 << 12, which is U+3000, the ideographic space.
  if (len == 3) return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
  return 0xFFFD;  // no four-byte code point is white space
}

size_t seqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = seqLen(static_cast<unsigned char>(s[b]));
    if (b + len > s.size() || !isUnicodeSpace(decode(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over continuation bytes, taking at most four bytes in all, and judge the sequence
    // whole. The last byte of "à" (C3 A0) taken alone would read as U+00A0, a no-break space.
    size_t start = e - 1;
    while (start > b && isCont(static_cast<unsigned char>(s[start])) && e - start < 4) --start;
    size_t len = e - start;
    if (seqLen(static_cast<unsigned char>(s[start])) != len || !isUnicodeSpace(decode(s, start, len))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

StartMatch findStart(std::string_view text, std::string_view marker) {
  size_t i = text.find(marker);
  if (i == std::string_view::npos) return {};
  return {static_cast<int64_t>(i), static_cast<int64_t>(i + marker.size()), true};
}

EndMatch findEnd(std::string_view text, std::string_view marker, const char* kind) {
  size_t i = text.find(marker);
  if (i != std::string_view::npos) return {static_cast<int64_t>(i + marker.size()), nullptr};
  return {-1, errors::New(errors::Sprintf("syntax: not found the suffix '%s' of %s expression in '%s'",
                                          std::string(marker), kind, std::string(text)))};
}

// The selector of a system expression: the text after the start marker up to the end marker, trimmed.
std::string systemSelector(const node& n, size_t markerLen) {
  std::string_view t = trimSpace(n.content);
  // Counts on content beginning with the marker and ending with a two-byte end marker. For
  // "{{#$time.date }}" (16 bytes, marker 8) the slice is [8, 14), ".date ", trimmed to ".date".
  // The slice is a temporary, so the trimmed view must be copied within this statement.
  return std::string(trimSpace(slice(t, static_cast<int64_t>(markerLen), static_cast<int64_t>(n.content.size()) - 2)));
}

Error systemWithChildren(const node& n) {
  return errors::New(errors::Sprintf(
      "syntax: system variable expression at position %d '%s' cannot contains sub-expressions", n.start, n.content));
}

}  // namespace

const std::string& TemplateText::empty() {
  // Static because str() returns a reference even when no text is held.
  static const std::string none;
  return none;
}

const std::vector<ExprPtr>& Expr::Children() const { return kNoChildren; }
const std::string& Expr::Variable() const { return kNoVariable; }

ExprPtr newConstExpr(std::string content, int64_t start) {
  return std::make_shared<constExpr>(start, std::move(content));
}

// Scripts do not come through here: scriptExpr::Call copies a literal's Content() into the source
// instead.
Result<json::Value> constExpr::Call(const dms::Context&) const { return json::Value(content_); }

// Content and children go in unquoted and unescaped, so the line is for reading, not for parsing
// as JSON.
std::string node::String() const {
  std::string kids = "[";
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) kids += " ";
    kids += children[i]->Content();
  }
  kids += "]";
  return errors::Sprintf("{\"start\": %d, \"end\": %d, \"content\": %s, children: %s}", start, end, content, kids);
}

EndMatch PrevNodeVariableVisitor::FindEnd(std::string_view text) const {
  return findEnd(text, kVariableEnd, "previous node variable");
}
StartMatch PrevNodeVariableVisitor::FindStart(std::string_view text) const { return findStart(text, kPrevNodeStart); }
Result<ExprPtr> PrevNodeVariableVisitor::Visit(const node& n) const {
  if (!n.children.empty()) {
    return errors::New(
        errors::Sprintf("syntax: previous node variable expression at position %d '%s' cannot contains sub-expressions",
                        n.start, n.content));
  }
  // Blanks count, because Lookup matches keys exactly: "{{ a }}" gives the path " a ", which is a
  // different key from "a".
  std::string path = slice(trimSpace(n.content), 2, static_cast<int64_t>(n.content.size()) - 2);
  return ExprPtr(
      std::make_shared<prevNodeVariableExpr>(n.originExpression, n.start, n.end, n.content, std::move(path)));
}

EndMatch SystemTimeVisitor::FindEnd(std::string_view text) const {
  return findEnd(text, kVariableEnd, "system variable");
}
StartMatch SystemTimeVisitor::FindStart(std::string_view text) const { return findStart(text, kTimeStart); }
Result<ExprPtr> SystemTimeVisitor::Visit(const node& n) const {
  if (!n.children.empty()) return systemWithChildren(n);
  return ExprPtr(std::make_shared<systemTimeExpr>(n.start, n.end, n.content, systemSelector(n, kTimeStart.size())));
}

EndMatch SystemVariableVisitor::FindEnd(std::string_view text) const {
  return findEnd(text, kVariableEnd, "system variable");
}
StartMatch SystemVariableVisitor::FindStart(std::string_view text) const {
  return findStart(text, kSystemVariableStart);
}
Result<ExprPtr> SystemVariableVisitor::Visit(const node& n) const {
  if (!n.children.empty()) return systemWithChildren(n);
  return ExprPtr(
      std::make_shared<systemVariableExpr>(n.start, n.end, n.content, systemSelector(n, kSystemVariableStart.size())));
}

EndMatch ScriptVisitor::FindEnd(std::string_view text) const { return findEnd(text, kScriptEnd, "script"); }
StartMatch ScriptVisitor::FindStart(std::string_view text) const { return findStart(text, kScriptStart); }
// Sorts the children by offset and turns the gaps around them into literals. With start 10 and
// content "{#{{a}} + 1#}", bodyEnd is 11 and the child spans [12, 17). No literal precedes it, as
// p is already 12; then p = 17 gives the literal " + 1" from slice [7, 11).
Result<ExprPtr> ScriptVisitor::Visit(const node& n) const {
  const std::string& t = n.content;
  const int64_t s = n.start;
  const int64_t bodyEnd = static_cast<int64_t>(t.size()) - 2;  // where "#}" begins, relative to the script
  std::vector<ExprPtr> parts;
  if (n.children.empty()) {
    // Even "{##}" gets one part, an empty literal.
    parts.push_back(newConstExpr(slice(t, 2, bodyEnd), s + 2));
  } else {
    std::vector<ExprPtr> kids = n.children;
    std::stable_sort(kids.begin(), kids.end(),
                     [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
    int64_t p = s + 2;
    for (auto& kid : kids) {
      if (kid->Start() - p > 0) parts.push_back(newConstExpr(slice(t, p - s, kid->Start() - s), p));
      // The end must be read before the move below empties kid.
      p = kid->End();
      parts.push_back(std::move(kid));
    }
    if (p - s < bodyEnd) parts.push_back(newConstExpr(slice(t, p - s, bodyEnd), p));
  }
  return ExprPtr(std::make_shared<scriptExpr>(n.start, n.end, n.content, std::move(parts)));
}

// The visitors are static, so the pointers stay valid after the call. Order matters because "{{"
// matches {{#$time}} at the same offset and would make it a variable with the path "#$time"; "{#"
// matches it too, one byte later.
const std::vector<const Visitor*>& Visitors() {
  static const SystemTimeVisitor time;
  static const SystemVariableVisitor systemVariable;
  static const PrevNodeVariableVisitor prevNode;
  static const ScriptVisitor script;
  static const std::vector<const Visitor*> visitors = [] {
    std::vector<const Visitor*> v;
    v.reserve(8);
    v.push_back(&time);
    v.push_back(&systemVariable);
    v.push_back(&prevNode);
    v.push_back(&script);
    return v;
  }();
  return visitors;
}

}  // namespace dms::flow::expr
