// The expression model, the visitors and the scanner: offsets, parts, selectors and the syntax-error texts.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "service/flow/expr/expr.h"
#include "service/flow/expr/parse.h"

namespace dms::flow::expr {
namespace {

// The tests share these visitors and also use their addresses: VariablesAndSelectors compares a
// case's pointer with &kPrev and &kTime to choose which accessor to check.
const PrevNodeVariableVisitor kPrev;
const SystemTimeVisitor kTime;
const SystemVariableVisitor kSysVar;
const ScriptVisitor kScript;

// startIndex is where the marker begins and nextIndex the offset just past it; both are -1 when
// there is none. In "x{{#$systemVariable.a}}" the marker starts at 1 and is 19 bytes long, dot
// included, so next is 20. Without the dot it does not match. The previous-node marker also
// matches "{{#$time}}", which is why the order of the visitors matters.
TEST(Visitors, FindStart) {
  struct Case {
    const Visitor* v;
    std::string text;
    int64_t start, next;
    bool exist;
  };
  for (const Case& c : std::vector<Case>{
           {&kPrev, "ab{{x}}", 2, 4, true},
           {&kPrev, "abc", -1, -1, false},
           {&kTime, "{{#$time}}", 0, 8, true},
           {&kPrev, "{{#$time}}", 0, 2, true},
           {&kSysVar, "x{{#$systemVariable.a}}", 1, 20, true},
           {&kSysVar, "{{#$systemVariable}}", -1, -1, false},
           {&kScript, "a{#1#}", 1, 3, true},
       }) {
    StartMatch m = c.v->FindStart(c.text);
    EXPECT_EQ(m.startIndex, c.start) << c.text;
    EXPECT_EQ(m.nextIndex, c.next) << c.text;
    EXPECT_EQ(m.exist, c.exist) << c.text;
  }
}

// The text given is what follows a start marker, and endIndex lies just past the suffix: in "x}}y"
// it is 3. A script does not end at "}}". The time visitor's error says "system variable", the
// same wording as the system variable visitor's.
TEST(Visitors, FindEnd) {
  struct Case {
    const Visitor* v;
    std::string text;
    int64_t end;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {&kPrev, "x}}y", 3, ""},
           {&kPrev, "xy", -1, "syntax: not found the suffix '}}' of previous node variable expression in 'xy'"},
           {&kTime, ".date", -1, "syntax: not found the suffix '}}' of system variable expression in '.date'"},
           {&kSysVar, "a", -1, "syntax: not found the suffix '}}' of system variable expression in 'a'"},
           {&kScript, "1+2#}", 5, ""},
           {&kScript, "1+2}}", -1, "syntax: not found the suffix '#}' of script expression in '1+2}}'"},
       }) {
    EndMatch m = c.v->FindEnd(c.text);
    EXPECT_EQ(m.endIndex, c.end) << c.text;
    // A successful match is expected to have an empty error text, so one comparison covers both
    // outcomes.
    EXPECT_EQ(m.err.Text(), c.error) << c.text;
  }
}

// Builds a node as if its content had been found at start in a template. The original text is
// padded with start letters, so offsets point at the content: Node(3, "{{a.b}}") gives
// "xxx{{a.b}}" with end 10, one past the last byte.
node Node(int64_t start, std::string content, std::vector<ExprPtr> children = {}) {
  node n;
  n.start = start;
  n.end = start + static_cast<int64_t>(content.size());
  n.content = content;
  n.originExpression = std::string(static_cast<size_t>(start), 'x') + content;
  n.children = std::move(children);
  return n;
}

TEST(Visitors, VariablesAndSelectors) {
  struct Case {
    const Visitor* v;
    std::string content;
    std::string variable;  // Variable() of a previous-node expression, else the selector
  };
  // A previous-node path keeps its blanks, while system selectors are trimmed, including the wide
  // and no-break spaces of the last case. A time selector keeps its dot; for a system variable the
  // dot belongs to the marker and is left out.
  for (const Case& c : std::vector<Case>{
           {&kPrev, "{{a.b}}", "a.b"},
           {&kPrev, "{{ a.b }}", " a.b "},
           {&kPrev, "{{}}", ""},
           {&kTime, "{{#$time.date}}", ".date"},
           {&kTime, "{{#$time}}", ""},
           {&kTime, "{{#$time .date }}", ".date"},
           {&kTime, "{{#$timeX}}", "X"},
           {&kSysVar, "{{#$systemVariable. limit }}", "limit"},
           {&kSysVar, "{{#$systemVariable.\u3000限额\u00a0}}", "限额"},
       }) {
    auto e = c.v->Visit(Node(3, c.content));
    ASSERT_FALSE(e.err) << c.content << ": " << e.err.Text();
    EXPECT_EQ(e.value()->Start(), 3);
    // Offsets count bytes, not characters, so the two Chinese characters in the last case add six
    // in UTF-8.
    EXPECT_EQ(e.value()->End(), 3 + static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(e.value()->Content(), c.content);
    EXPECT_TRUE(e.value()->Children().empty());
    if (c.v == &kPrev) {
      EXPECT_EQ(e.value()->Variable(), c.variable) << c.content;
    } else if (c.v == &kTime) {
      // The cast to a reference throws if the visitor built another type, so it checks the type as
      // well as giving access to VariablePath.
      EXPECT_EQ(dynamic_cast<const systemTimeExpr&>(*e.value()).VariablePath(), c.variable) << c.content;
      EXPECT_EQ(e.value()->Variable(), "");
    } else {
      EXPECT_EQ(dynamic_cast<const systemVariableExpr&>(*e.value()).VariablePath(), c.variable) << c.content;
    }
  }
}

TEST(Visitors, OnlyScriptsTakeChildren) {
  // The child is well formed, lying at 7, just after the two opening braces of a node at 5. Its
  // mere presence must cause the error, and the position reported is that of the node, not of the
  // child.
  std::vector<ExprPtr> kid{newConstExpr("a", 7)};
  struct Case {
    const Visitor* v;
    std::string content;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {&kPrev, "{{a}}",
            "syntax: previous node variable expression at position 5 '{{a}}' cannot contains sub-expressions"},
           {&kTime, "{{#$time}}",
            "syntax: system variable expression at position 5 '{{#$time}}' cannot contains sub-expressions"},
           {&kSysVar, "{{#$systemVariable.a}}",
            "syntax: system variable expression at position 5 '{{#$systemVariable.a}}' cannot contains "
            "sub-expressions"},
       }) {
    auto e = c.v->Visit(Node(5, c.content, kid));
    EXPECT_EQ(e.err.Text(), c.error);
  }
}

// A flat copy of one child of a script, so expected parts can be written as plain values. The
// range is half-open, and literal tells script text from a nested expression.
struct Part {
  std::string content;
  int64_t start, end;
  bool literal;
};

std::vector<Part> Parts(const Expr& e) {
  std::vector<Part> out;
  for (const auto& c : e.Children()) {
    out.push_back({c->Content(), c->Start(), c->End(), dynamic_cast<const constExpr*>(c.get()) != nullptr});
  }
  return out;
}

// Needed to compare vectors of parts with EXPECT_EQ. It must stay in the namespace of Part, where
// lookup from the library finds it; the same holds for the output operator below.
bool operator==(const Part& a, const Part& b) {
  return a.content == b.content && a.start == b.start && a.end == b.end && a.literal == b.literal;
}
// Lets a failed comparison print parts in readable form, such as lit[2,3)'a'.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << (p.literal ? "lit" : "expr") << "[" << p.start << "," << p.end << ")'" << p.content << "'";
}

// Takes the value without checking for an error, so it suits valid variable texts with no
// children. The start must be the offset in the whole template, not within the script.
ExprPtr Var(const std::string& content, int64_t start) { return kPrev.Visit(Node(start, content)).value(); }

TEST(ScriptVisitor, PartsFillTheGapsInStartOrder) {
  struct Case {
    std::string name;
    int64_t start;
    std::string content;
    std::vector<ExprPtr> children;
    std::vector<Part> parts;
  };
  // Text between children becomes literals, and children are put in order of start. In the last
  // case the script starts at 4 and its body at 6: a fills 6 to 11, b 11 to 16, the blank 16 to 17
  // and c 17 to 22. No empty literal is made between a and b or after c, yet an empty script still
  // gets one.
  for (const Case& c : std::vector<Case>{
           {"no children", 10, "{#1+2#}", {}, {{"1+2", 12, 15, true}}},
           {"empty script", 0, "{##}", {}, {{"", 2, 2, true}}},
           {"one child",
            0,
            "{#a{{x}}b#}",
            {Var("{{x}}", 3)},
            {{"a", 2, 3, true}, {"{{x}}", 3, 8, false}, {"b", 8, 9, true}}},
           {"out of order, adjacent, none trailing",
            4,
            "{#{{a}}{{b}} {{c}}#}",
            {Var("{{c}}", 17), Var("{{a}}", 6), Var("{{b}}", 11)},
            {{"{{a}}", 6, 11, false}, {"{{b}}", 11, 16, false}, {" ", 16, 17, true}, {"{{c}}", 17, 22, false}}},
       }) {
    node n = Node(c.start, c.content, c.children);
    auto e = kScript.Visit(n);
    ASSERT_FALSE(e.err) << c.name;
    EXPECT_EQ(e.value()->Start(), c.start);
    EXPECT_EQ(e.value()->End(), n.end);
    EXPECT_EQ(Parts(*e.value()), c.parts) << c.name;
  }
}

TEST(Registry, FourVisitorsInOrder) {
  const auto& v = Visitors();
  ASSERT_EQ(v.size(), 4u);
  // typeid on the dereferenced entry gives the visitor's actual type. The two system visitors must
  // stay ahead of the previous-node one, whose shorter marker matches at the same offset in their
  // expressions.
  EXPECT_EQ(typeid(*v[0]), typeid(SystemTimeVisitor));
  EXPECT_EQ(typeid(*v[1]), typeid(SystemVariableVisitor));
  EXPECT_EQ(typeid(*v[2]), typeid(PrevNodeVariableVisitor));
  EXPECT_EQ(typeid(*v[3]), typeid(ScriptVisitor));
}

TEST(Node, String) {
  node n = Node(0, "{#{{a}}#}", {Var("{{a}}", 2)});
  // The content is printed without quotes and children by their content, so the result resembles
  // JSON but cannot be parsed as such.
  EXPECT_EQ(n.String(), R"({"start": 0, "end": 9, "content": {#{{a}}#}, children: [{{a}}]})");
}

// A compact picture of a parsed template: kind[start,end) and the parts of scripts.
std::string Picture(const Expr& e) {
  // The casts run in turn until one fits; an expression of none of these four types is shown as a
  // literal.
  std::string kind = dynamic_cast<const prevNodeVariableExpr*>(&e) ? "var"
                     : dynamic_cast<const systemTimeExpr*>(&e)     ? "time"
                     : dynamic_cast<const systemVariableExpr*>(&e) ? "sysvar"
                     : dynamic_cast<const scriptExpr*>(&e)         ? "script"
                                                                   : "lit";
  std::string out = kind + "[" + std::to_string(e.Start()) + "," + std::to_string(e.End()) + ")";
  if (!e.Children().empty()) {
    out += "(";
    // Children are drawn by the same function, so nested scripts show their own parts in brackets.
    for (size_t i = 0; i < e.Children().size(); ++i) out += (i ? " " : "") + Picture(*e.Children()[i]);
    out += ")";
  }
  return out;
}

TEST(Parse, TemplatesAndNestedOffsets) {
  struct Case {
    std::string tmpl;
    std::string picture;  // top-level expressions joined by "|"; or the error text
  };
  // Offsets at any depth count from the start of the whole template: in "ab{# x{{f.a}} + {#1#}
  // #}z" the inner script is at 16, not at its place within the outer body. For an unclosed script
  // the error quotes all the text after its marker, including a child that was closed.
  for (const Case& c : std::vector<Case>{
           {"plain text", ""},
           {"{{a.b}}", "var[0,7)"},
           {"x{{#$time}}y{{#$systemVariable.k}}", "time[1,11)|sysvar[12,34)"},
           {"{{#$timeX}}", "time[0,11)"},
           {"ab{# x{{f.a}} + {#1#} #}z",
            "script[2,24)(lit[4,6) var[6,13) lit[13,16) script[16,21)(lit[18,19)) lit[21,22))"},
           {"{#{{a}}#}", "script[0,9)(var[2,7))"},
           {"{#1}}#}", "script[0,7)(lit[2,5))"},
           // Markers met inside an expression that ends past them, and end markers inside a script's children.
           {"{{x{#}} {#1#}", "var[0,7)|script[8,13)(lit[10,11))"},
           {"{{#$time}}{{a}}{{#$time.date}}", "time[0,10)|var[10,15)|time[15,30)"},
           {"{# {{a#}b}} #}", "script[0,14)(lit[2,3) var[3,11) lit[11,12))"},
           {"{#{#1#}#}{#2#}", "script[0,9)(script[2,7)(lit[4,5)))|script[9,14)(lit[11,12))"},
           {"{{a", "syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
           {"{#1+2", "syntax: not found the suffix '#}' of script expression in '1+2'"},
           {"{# {{x}} ", "syntax: not found the suffix '#}' of script expression in ' {{x}} '"},
           {"{{#$time", "syntax: not found the suffix '}}' of system variable expression in ''"},
       }) {
    auto r = Parse(c.tmpl);
    std::string got;
    // Errors and pictures go into the same string, so an unexpected error fails the comparison
    // with its text shown.
    if (r.err) {
      got = r.err.Text();
    } else {
      for (size_t i = 0; i < r.value().size(); ++i) got += (i ? "|" : "") + Picture(*r.value()[i]);
    }
    EXPECT_EQ(got, c.picture) << c.tmpl;
  }
}

TEST(Parse, ExpressionsShareOneCopyOfTheTemplate) {
  auto r = Parse("a{{x}} b{#{{y}}#} c{{z}}");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value().size(), 3u);
  const auto& x = dynamic_cast<const prevNodeVariableExpr&>(*r.value()[0]);
  const auto& y = dynamic_cast<const prevNodeVariableExpr&>(*r.value()[1]->Children()[0]);
  const auto& z = dynamic_cast<const prevNodeVariableExpr&>(*r.value()[2]);
  // Comparing addresses, not texts, shows that the string is shared; equal copies would not pass.
  // The second expression is a script's child, so sharing has to reach nested levels too.
  EXPECT_EQ(&x.OriginExpression(), &y.OriginExpression());
  EXPECT_EQ(&x.OriginExpression(), &z.OriginExpression());
}

TEST(Parse, NestedChildrenCarryTheWholeTemplate) {
  const std::string tmpl = R"(ab{# "{{o.b}}" #})";
  auto r = Parse(tmpl);
  ASSERT_FALSE(r.err);
  // Child 0 is the literal holding the blank and the opening quote, so the variable is child 1,
  // with range 6 to 13. It needs the whole template because the form of its value depends on the
  // characters next to it, here the quotes.
  const auto& var = dynamic_cast<const prevNodeVariableExpr&>(*r.value()[0]->Children()[1]);
  EXPECT_EQ(var.OriginExpression(), tmpl);
  EXPECT_EQ(tmpl.substr(static_cast<size_t>(var.Start()), static_cast<size_t>(var.End() - var.Start())), "{{o.b}}");
}

}  // namespace
}  // namespace dms::flow::expr
