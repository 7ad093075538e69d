// Template expressions: spans of a flow node's setting texts that stand for a value found when the flow runs.
//
//   {{path}}                   a variable of the flow run (previous node), possibly through a record reference
//   {{#$time}}, {{#$time.date}} the current local date and time, or date
//   {{#$systemVariable.id}}    a system variable of the project
//   {# script #}               a JavaScript expression whose nested expressions are bound as variables
//
// Offsets and lengths count bytes of the UTF-8 template; every offset is absolute (from the start of the whole
// template), nested expressions included; an end offset is exclusive. Expressions are immutable once built and may
// be shared between tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::flow::expr {

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// A template's whole text, one copy shared by every expression parsed from it: each previous-node variable keeps
// its template, and a copy apiece would make parsing cost the square of the template's length.
class TemplateText {
 public:
  TemplateText() = default;
  TemplateText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  TemplateText(const char* text) : TemplateText(std::string(text)) {}                              // NOLINT
  const std::string& str() const { return text_ ? *text_ : empty(); }
  operator const std::string&() const { return str(); }  // NOLINT

 private:
  static const std::string& empty();
  std::shared_ptr<const std::string> text_;
};

class Expr {
 public:
  virtual ~Expr() = default;
  // The expression's value: nothing (null), boolean, number (double), text, list or map. `ctx` carries the
  // evaluation context record (see context.h).
  [[nodiscard]] virtual Result<json::Value> Call(const dms::Context& ctx) const = 0;
  // The parts of a script; empty for every other kind.
  virtual const std::vector<ExprPtr>& Children() const;
  // The expression's text, markers included (a literal's own text).
  virtual const std::string& Content() const = 0;
  virtual int64_t End() const = 0;
  virtual int64_t Start() const = 0;
  // The path of a previous-node variable; empty for every other kind.
  virtual const std::string& Variable() const;
};

// Literal text inside a script.
class constExpr final : public Expr {
 public:
  constExpr(int64_t start, std::string content) : start_(start), content_(std::move(content)) {}
  Result<json::Value> Call(const dms::Context& ctx) const override;
  const std::string& Content() const override { return content_; }
  int64_t End() const override { return start_ + static_cast<int64_t>(content_.size()); }
  int64_t Start() const override { return start_; }

 private:
  int64_t start_;
  std::string content_;
};
ExprPtr newConstExpr(std::string content, int64_t start);

class prevNodeVariableExpr final : public Expr {
 public:
  prevNodeVariableExpr(TemplateText originExpression, int64_t start, int64_t end, std::string content,
                       std::string trimContent)
      : originExpression_(std::move(originExpression)),
        start_(start),
        end_(end),
        content_(std::move(content)),
        trimContent_(std::move(trimContent)) {}
  Result<json::Value> Call(const dms::Context& ctx) const override;
  const std::string& Content() const override { return content_; }
  int64_t End() const override { return end_; }
  int64_t Start() const override { return start_; }
  const std::string& Variable() const override { return trimContent_; }
  const std::string& OriginExpression() const { return originExpression_.str(); }

 private:
  // The variable is not in the run's variables: follow the record reference the path names.
  Result<json::Value> fetch(const dms::Context& ctx) const;

  TemplateText originExpression_;  // the whole template
  int64_t start_;
  int64_t end_;
  std::string content_;
  std::string trimContent_;  // the path: the text between the markers, blanks kept
};

class scriptExpr final : public Expr {
 public:
  scriptExpr(int64_t start, int64_t end, std::string content, std::vector<ExprPtr> children)
      : start_(start), end_(end), content_(std::move(content)), children_(std::move(children)) {}
  Result<json::Value> Call(const dms::Context& ctx) const override;
  const std::vector<ExprPtr>& Children() const override { return children_; }
  const std::string& Content() const override { return content_; }
  int64_t End() const override { return end_; }
  int64_t Start() const override { return start_; }

 private:
  int64_t start_;
  int64_t end_;
  std::string content_;
  std::vector<ExprPtr> children_;  // literal parts and nested expressions, in template order
};

// A marker followed by a path: the system time (its selector: "", ".date", …) and a system variable (its id).
class pathExpr : public Expr {
 public:
  pathExpr(int64_t start, int64_t end, std::string content, std::string variablePath)
      : start_(start), end_(end), content_(std::move(content)), variablePath_(std::move(variablePath)) {}
  const std::string& Content() const override { return content_; }
  int64_t End() const override { return end_; }
  int64_t Start() const override { return start_; }
  const std::string& VariablePath() const { return variablePath_; }

 private:
  int64_t start_;
  int64_t end_;
  std::string content_;
  std::string variablePath_;
};

class systemTimeExpr final : public pathExpr {
 public:
  using pathExpr::pathExpr;
  Result<json::Value> Call(const dms::Context& ctx) const override;
};

class systemVariableExpr final : public pathExpr {
 public:
  using pathExpr::pathExpr;
  Result<json::Value> Call(const dms::Context& ctx) const override;
};

// One recognised span, as a scanner hands it to a visitor.
struct node {
  int64_t start = 0;              // offset of the start marker
  int64_t end = 0;                // offset just past the end marker
  std::string content;            // the template from start up to end
  TemplateText originExpression;  // the whole template
  std::vector<ExprPtr> children;  // already built expressions inside this span

  // One line for diagnostics.
  std::string String() const;
};

struct StartMatch {
  int64_t startIndex = -1;
  int64_t nextIndex = -1;  // just past the start marker
  bool exist = false;
};

struct EndMatch {
  int64_t endIndex = -1;  // just past the first end marker, relative to the text searched
  Error err;
};

// The recogniser of one kind.
class Visitor {
 public:
  virtual ~Visitor() = default;
  [[nodiscard]] virtual EndMatch FindEnd(std::string_view text) const = 0;
  virtual StartMatch FindStart(std::string_view text) const = 0;
  [[nodiscard]] virtual Result<ExprPtr> Visit(const node& n) const = 0;
};

class PrevNodeVariableVisitor final : public Visitor {
 public:
  EndMatch FindEnd(std::string_view text) const override;
  StartMatch FindStart(std::string_view text) const override;
  Result<ExprPtr> Visit(const node& n) const override;
};

class ScriptVisitor final : public Visitor {
 public:
  EndMatch FindEnd(std::string_view text) const override;
  StartMatch FindStart(std::string_view text) const override;
  Result<ExprPtr> Visit(const node& n) const override;
};

class SystemTimeVisitor final : public Visitor {
 public:
  EndMatch FindEnd(std::string_view text) const override;
  StartMatch FindStart(std::string_view text) const override;
  Result<ExprPtr> Visit(const node& n) const override;
};

class SystemVariableVisitor final : public Visitor {
 public:
  EndMatch FindEnd(std::string_view text) const override;
  StartMatch FindStart(std::string_view text) const override;
  Result<ExprPtr> Visit(const node& n) const override;
};

// The registered visitors, in this order: time, system variable, previous-node variable, script. The two markers
// that begin with "{{#$" stand before "{{", so a first match in this order prefers them.
const std::vector<const Visitor*>& Visitors();

}  // namespace dms::flow::expr
