#include "service/flow/expr/parse.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dms::flow::expr {

namespace {

struct Found {
  const Visitor* visitor = nullptr;
  size_t start = 0;  // absolute offset of the start marker
  size_t next = 0;   // just past it
};

// Offsets the scanner asks about only grow (a nested expression lies past its script's start, the next one past
// the last one's end), so each marker search goes on from where the last one of its kind stopped and the whole scan
// reads the template a bounded number of times.
class Scanner {
 public:
  explicit Scanner(std::string_view tmpl)
      : text_(std::string(tmpl)), t_(text_.str()), starts_(Visitors().size(), Mark{kUnsearched, 0}) {}

  // The earliest start marker at or after `from`; ties go to registry order.
  Found earliest(size_t from) {
    if (from < from_) std::fill(starts_.begin(), starts_.end(), Mark{kUnsearched, 0});
    from_ = from;
    Found best;
    const auto& visitors = Visitors();
    for (size_t i = 0; i < visitors.size(); ++i) {
      Mark& m = starts_[i];
      if (m.at == kUnsearched || (m.at != kNone && m.at < from)) {
        StartMatch found = visitors[i]->FindStart(t_.substr(from));
        m = found.exist
                ? Mark{from + static_cast<size_t>(found.startIndex), from + static_cast<size_t>(found.nextIndex)}
                : Mark{kNone, 0};
      }
      if (m.at == kNone) continue;
      if (best.visitor == nullptr || m.at < best.start) best = {visitors[i], m.at, m.next};
    }
    return best;
  }

  Result<ExprPtr> build(const Found& f, int depth) {
    // Nesting this deep is no template anyone wrote; stop before the stack does.
    if (depth > 64) return errors::New("syntax: expressions nested too deep");
    node n;
    n.start = static_cast<int64_t>(f.start);
    n.originExpression = text_;
    size_t end = 0;
    if (dynamic_cast<const ScriptVisitor*>(f.visitor) == nullptr) {
      EndMatch e = f.visitor->FindEnd(t_.substr(f.next));
      if (e.err) return e.err;
      end = f.next + static_cast<size_t>(e.endIndex);
    } else {
      size_t close = kNone;  // where the first "#}" at or after pos begins
      for (size_t pos = f.next;;) {
        if (close == kNone || close < pos) {
          EndMatch e = f.visitor->FindEnd(t_.substr(pos));
          if (e.err) return e.err;
          close = pos + static_cast<size_t>(e.endIndex) - 2;
        }
        Found inner = earliest(pos);
        if (inner.visitor == nullptr || inner.start >= close) {
          end = close + 2;
          break;
        }
        auto child = build(inner, depth + 1);
        if (child.err) return child.err;
        pos = static_cast<size_t>(child.value()->End());
        n.children.push_back(std::move(child.value()));
      }
    }
    n.end = static_cast<int64_t>(end);
    n.content = std::string(t_.substr(f.start, end - f.start));
    return f.visitor->Visit(n);
  }

 private:
  static constexpr size_t kNone = std::string_view::npos;
  static constexpr size_t kUnsearched = kNone - 1;
  struct Mark {
    size_t at;    // offset of the visitor's next start marker; kNone: there is none left
    size_t next;  // just past it
  };

  TemplateText text_;  // the one copy every expression shares
  std::string_view t_;
  std::vector<Mark> starts_;  // per visitor, in registry order
  size_t from_ = 0;
};

std::string textForm(const json::Value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  return text.err ? std::string() : text.value();
}

}  // namespace

Result<std::vector<ExprPtr>> Parse(std::string_view tmpl) {
  Scanner s(tmpl);
  std::vector<ExprPtr> out;
  for (size_t pos = 0;;) {
    Found f = s.earliest(pos);
    if (f.visitor == nullptr) return out;
    auto e = s.build(f, 0);
    if (e.err) return e.err;
    pos = static_cast<size_t>(e.value()->End());
    out.push_back(std::move(e.value()));
  }
}

Result<json::Value> Render(const dms::Context& ctx, std::string_view tmpl) {
  auto exprs = Parse(tmpl);
  if (exprs.err) return exprs.err;
  const auto& list = exprs.value();
  if (list.size() == 1 && list[0]->Start() == 0 && list[0]->End() == static_cast<int64_t>(tmpl.size())) {
    return list[0]->Call(ctx);
  }
  std::string out;
  size_t pos = 0;
  for (const auto& e : list) {
    out.append(tmpl.substr(pos, static_cast<size_t>(e->Start()) - pos));
    auto v = e->Call(ctx);
    if (v.err) return v.err;
    out += textForm(v.value());
    pos = static_cast<size_t>(e->End());
  }
  out.append(tmpl.substr(pos));
  return json::Value(std::move(out));
}

}  // namespace dms::flow::expr
