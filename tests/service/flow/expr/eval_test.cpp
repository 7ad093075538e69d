// Evaluation of template expressions against a flow run's variables, with the record caches over the test Redis,
// the fake data facade, a table cache of the test's own and the real script runner.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jsrun/jsrun.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expr/parse.h"
#include "service/interfaces/fake/fake.h"
#include "service/util/timex/timex.h"
#include "tests/service/cache/readthrough/redis_fixture.h"

namespace dms::flow::expr {
namespace {

using interfaces::fake::Answer;
using interfaces::fake::Recorder;
using json::Value;

// Table definitions and records from memory; an id without an entry fails.
class MemoryTables final : public TableCaches {
 public:
  std::map<std::string, Value> tables;   // by table id
  std::map<std::string, Value> records;  // by "table id/record id"

  // The context, both clients and the project are ignored, so the answer depends on the table id
  // alone. The failure text matters: RecordReferenceFailures clears the map and expects "no table
  // t1" behind the evaluator's own prefix.
  Error GetTable(const dms::Context&, redisdb::Client&, interfaces::DataAquisitionClient&, const std::string&,
                 const std::string& id, Value& result) override {
    auto it = tables.find(id);
    if (it == tables.end()) return errors::New("no table " + id);
    result = it->second;
    return nullptr;
  }
  // Table id and record id are joined with a slash, so record r1 of table t1 is found under
  // "t1/r1". A missing record fails with "boom", which RecordReferences looks for at the end of
  // its error for r9.
  Error GetTableData(const dms::Context&, redisdb::Client&, interfaces::DataAquisitionClient&, const std::string&,
                     const std::string& tableID, const std::string& id, Value& result) override {
    auto it = records.find(tableID + "/" + id);
    if (it == records.end()) return errors::New("boom");
    result = it->second;
    return nullptr;
  }
};

// The variables of a run as JSON text, with "@PROJECT@" replaced in SetUp. Backslashes in this raw
// literal belong to the JSON: the values under "o" hold a quote, a backslash and a line break, so
// wrong escaping shows. "#$missing" names record r9, which SetUp does not store, and "noTable"
// lacks a "_tableName" on purpose.
constexpr const char* kVariables = R"({
  "#project": "@PROJECT@",
  "a": {"b": [1, 2]},
  "o": {"b": {"k": "v\"q", "s": "back\\slash", "n": "line\nbreak"}},
  "n": 5,
  "s": "text",
  "r": {"id": "r2", "_tableName": "t1"},
  "noTable": {"#$x": {"id": "r1"}},
  "f1": {
    "count": 5,
    "#$tableData": {"id": "r1", "_tableName": "t1"},
    "#$table": {"id": "t1", "_tableName": "table"},
    "#$user": {"id": "u1", "_tableName": "user"},
    "#$dept": {"id": "d1", "_tableName": "dept"},
    "#$department": {"d1": {"id": "d1", "_tableName": "department"}},
    "#$missing": {"id": "r9", "_tableName": "t1"}
  }
})";

// Gives tests a context record built from real Redis caches, an in-memory table cache, a recording
// platform client and a script runner. The runner is shared by the suite; the other members are
// new for each test, so recorded calls and cached tables do not carry over.
class EvalTest : public cache::testing::RedisTest {
 protected:
  static void SetUpTestSuite() {
    jsrun::Options o;
    o.engine.threads = 2;
    auto r = jsrun::Runner::New(o);
    ASSERT_FALSE(r.err) << r.err.Text();
    // The static pointer takes ownership here and TearDownTestSuite deletes it. If New fails, the
    // assertion leaves this function early and the pointer stays null, which delete accepts.
    runner_ = r.value().release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }

  void SetUp() override {
    RedisTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before real_ and project_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    platform_ = std::make_shared<Recorder>();
    tables_.tables["t1"] = Value::parse(R"({"id": "t1", "title": "Pumps"})");
    tables_.records["t1/r1"] = Value::parse(R"({"id": "r1", "name": "N1"})");
    // The key itself contains "#$". The path r.x#$y.z can reach 7 only through this record, as the
    // variable "r" holds nothing but its id and table name.
    tables_.records["t1/r2"] = Value::parse(R"({"x#$y": {"z": 7}})");
    variables_ = kVariables;
    // The 9 is the length of "@PROJECT@". The project comes from the Redis fixture, so the keys
    // the caches build match those the tests seed with project_.
    variables_.replace(variables_.find("@PROJECT@"), 9, project_);
    // Wednesday 5 March 2024, 07:08:09 (the test runs in UTC).
    timex::SetNowFunc([] {
      return timex::Time(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5)) + std::chrono::hours(7) +
             std::chrono::minutes(8) + std::chrono::seconds(9);
    });
  }
  void TearDown() override {
    // The clock override is global, so it is cleared here and the fixed time does not reach later
    // tests.
    timex::SetNowFunc({});
    RedisTest::TearDown();
  }

  // Builds the context an expression is evaluated in. A null redis means the fixture's real
  // client; SystemVariables passes a counting one instead. The record holds plain pointers to
  // fixture members and the runner, so the returned context must not be used after the test ends.
  dms::Context Ctx(std::string variables, redisdb::ClientPtr redis = nullptr) {
    auto rec = std::make_shared<Context>();
    rec->DataClient = platform_;
    rec->RedisClient = redis ? redis : real_;
    rec->Variables = std::move(variables);
    rec->Tables = &tables_;
    rec->Users = &users_;
    rec->Departments = &depts_;
    rec->SystemVariables = &sysvars_;
    rec->Scripts = runner_;
    return WithContext(ctx_, rec);
  }
  // The value of the template's first expression.
  Result<Value> First(const std::string& tmpl, const dms::Context& ctx) {
    auto parsed = Parse(tmpl);
    if (parsed.err) return parsed.err;
    // A template without expressions parses without error to an empty list, so this guards the
    // index below and turns the case into a readable failure.
    if (parsed.value().empty()) return errors::New("no expression");
    return parsed.value()[0]->Call(ctx);
  }

  static jsrun::Runner* runner_;
  std::shared_ptr<Recorder> platform_;
  MemoryTables tables_;
  cache::user::Cache users_;
  cache::department::Cache depts_;
  cache::system_variable::Cache sysvars_;
  std::string variables_;
};
jsrun::Runner* EvalTest::runner_ = nullptr;

struct Case {
  std::string tmpl;
  std::string want;        // the value as JSON; empty when an error is wanted
  std::string error = {};  // "@P" stands for the project
};

// Compares one result with its case. An empty want selects the error branch, so a script expected
// to give null must say "null", as one case in Scripts does. The template serves just to label
// failures, which is why some callers leave it empty.
void Check(const Case& c, const Result<Value>& got, const std::string& project) {
  if (c.want.empty()) {
    std::string error = c.error;
    // Replaces each "@P" in turn, searching from the start again. The loop ends because the
    // project text put in does not itself contain "@P"; a project name that did would keep it
    // running.
    for (size_t i; (i = error.find("@P")) != std::string::npos;) error.replace(i, 2, project);
    ASSERT_TRUE(got.err) << c.tmpl << " gave " << got.value().dump();
    EXPECT_EQ(got.err.Text(), error) << c.tmpl;
    return;
  }
  ASSERT_FALSE(got.err) << c.tmpl << ": " << got.err.Text();
  EXPECT_EQ(got.value(), Value::parse(c.want)) << c.tmpl << " gave " << got.value().dump();
}

// The same variable gives a value or its text depending on what surrounds it. Alone, or with
// unquoted text on both sides, a.b stays a list; at the start or end of a longer template, or
// directly between quotes, it becomes the string "[1, 2]". Blanks inside the braces belong to the
// path, so "{{ a.b }}" is not found.
TEST_F(EvalTest, ReturnFormByPosition) {
  for (const Case& c : std::vector<Case>{
           {"{{a.b}}", "[1.0, 2.0]"},
           {"x{{a.b}}y", "[1.0, 2.0]"},
           {"{{a.b}} and more", R"("[1, 2]")"},
           {"more {{a.b}}", R"("[1, 2]")"},
           {R"(x"{{a.b}}"y)", R"("[1, 2]")"},
           {"x{{o.b}}y", R"({"k": "v\"q", "s": "back\\slash", "n": "line\nbreak"})"},
           {"{{n}}", "5.0"},
           {"x{{n}}y", "5.0"},
           {"{{s}}", R"("text")"},
           {"{{ a.b }}", "", "模版[ a.b ]变量未找到"},
           {"{{nope}}", "", "模版[nope]变量未找到"},
       }) {
    Check(c, First(c.tmpl, Ctx(variables_)), project_);
  }
  // A number stays a double, also alone.
  EXPECT_TRUE(First("{{n}}", Ctx(variables_)).value().is_number_float());
}

TEST_F(EvalTest, ObjectBetweenQuotesRoundTrips) {
  const std::string tmpl = R"({"v": "{{o.b}}", "w": 1})";
  auto got = First(tmpl, Ctx(variables_));
  ASSERT_FALSE(got.err) << got.err.Text();
  // Between quotes the object must arrive as a string, escaped once more for the JSON text around
  // it.
  ASSERT_TRUE(got.value().is_string());
  // Put back between its quotes, the value reads as the object's JSON text, and that as the object.
  auto rendered = Render(Ctx(variables_), tmpl);
  ASSERT_FALSE(rendered.err) << rendered.err.Text();
  // The first parse removes the escaping added for the outer quotes, the second reads the object's
  // own JSON. Escaping the quote in v"q too little or too often would make one of the two parses
  // fail or change the value.
  Value doc = Value::parse(rendered.value().get<std::string>());
  EXPECT_EQ(Value::parse(doc["v"].get<std::string>()),
            Value::parse(R"({"k": "v\"q", "s": "back\\slash", "n": "line\nbreak"})"));
}

TEST_F(EvalTest, RecordReferences) {
  // The department is seeded in Redis, while the user is not and has to come from the platform
  // answer set below. That leaves one expected Get for the whole table of cases, though two of
  // them read the user.
  ASSERT_FALSE(real_->HSet(ctx_, project_ + ":dept", {{"d1", R"({"id":"d1","name":"Dept One"})"}}).err);
  platform_->Set("Get", Answer::Of(R"({"id":"u1","name":"alice","password":"secret"})"));
  // A path that stops at the reference returns the stored variable; a field beyond it leads to a
  // lookup by id and "_tableName". So f1.#$tableData gives the id and table name, and
  // f1.#$tableData.name gives "N1" from record t1/r1.
  for (const Case& c : std::vector<Case>{
           {"{{f1.#$tableData.name}}", R"("N1")"},
           {"{{f1.#$tableData}}", R"({"id": "r1", "_tableName": "t1"})"},  // there: no fetch
           {"{{g.#$tableData}}", "", "变量[g.#$tableData]配置格式不正确"},
           {"{{f1.#$table.title}}", R"("Pumps")"},
           {"{{r.x#$y.z}}", "7.0"},
           {"{{f1.#$user.name}}", R"("alice")"},
           {"{{f1.#$user.password}}", "", "项目[@P]变量[f1.#$user.password]变量不存在"},
           {"{{f1.#$dept.name}}", R"("Dept One")"},
           {"{{f1.#$department.d1.id}}", R"("d1")"},
           {"{{f1.#$department.d1.name}}", "", "项目[@P]变量[f1.#$department.d1.name]ID变量为空"},
           {"{{noTable.#$x.name}}", "", "项目[@P]变量[noTable.#$x.name]表名变量为空"},
           {"{{f1.#$tableData.nope}}", "", "项目[@P]变量[f1.#$tableData.nope]变量不存在"},
           {"{{f1.#$missing.name}}", "", "查询项目[@P] 表[t1] id[r9]错误: boom"},
       }) {
    Check(c, First(c.tmpl, Ctx(variables_)), project_);
  }
  // The user came from the platform once and went into Redis without its password.
  EXPECT_EQ(platform_->Calls("Get").size(), 1u);
  // Looks at the raw hash entry, since the failing password lookup above does not prove that the
  // password was kept out of Redis.
  EXPECT_EQ(Hash(project_ + ":user").at("u1").find("secret"), std::string::npos);
}

TEST_F(EvalTest, RecordReferenceFailures) {
  // This test seeds neither the user nor the department, so both lookups reach the failing
  // platform. Their errors differ in the outer prefix and share the inner text.
  platform_->Set("Get", Answer::Fail("down"));
  Check({"{{f1.#$user.name}}", "", "查询用户错误: 查询接口错误,down"}, First("{{f1.#$user.name}}", Ctx(variables_)),
        project_);
  Check({"{{f1.#$dept.name}}", "", "查询部门错误: 查询接口错误,down"}, First("{{f1.#$dept.name}}", Ctx(variables_)),
        project_);
  // Table definitions come from the in-memory cache, not from the platform, so emptying it is what
  // makes this lookup fail.
  tables_.tables.clear();
  Check({"{{f1.#$table.title}}", "", "查询工作表错误: no table t1"}, First("{{f1.#$table.title}}", Ctx(variables_)),
        project_);
  Value v = Value::parse(variables_);
  // Record t1/r1 is still available, so the error can only come from the missing project.
  v.erase("#project");
  Check({"{{f1.#$tableData.name}}", "", "项目id变量为空"}, First("{{f1.#$tableData.name}}", Ctx(v.dump())), project_);
}

TEST_F(EvalTest, Scripts) {
  // Values enter a script as literals: {{s}} + '!' works without quotes around the variable, while
  // quoting it as '{{s}}' is an error. Nested scripts give their results to the outer one, 2 * 3 =
  // 6. A failing variable reports its own error instead of a script error, and a script that
  // begins with a line break gives null, not 3.
  for (const Case& c : std::vector<Case>{
           {"{#1+2#}", "3.0"},
           {"{# {{f1.count}} * 2 #}", "10.0"},
           {"{# {{a.b}}.length #}", "2.0"},
           {"{# {{s}} + '!' #}", R"("text!")"},
           {"{#'{{s}}'#}", "", "脚本 {#'{{s}}'#} 模版表达式错误"},
           {"{#\n1+2#}", "null"},
           {"{# {{nope}} + 1 #}", "", "模版[nope]变量未找到"},
           {"{# ({#2#}) * {#3#} #}", "6.0"},
       }) {
    Check(c, First(c.tmpl, Ctx(variables_)), project_);
  }
  auto bad = First("{# ) #}", Ctx(variables_));
  ASSERT_TRUE(bad.err);
  // A script the engine rejects must carry a response error with the runner's code, so callers can
  // tell it from a plain text error. The pointer is null for other errors and is asserted before
  // use.
  const auto* re = errors::AsResponse(bad.err);
  ASSERT_NE(re, nullptr) << bad.err.Text();
  EXPECT_EQ(re->Code, jsrun::kErrScript);
}

TEST_F(EvalTest, SystemTime) {
  // Text after "#$time" is the selector, with blanks around it ignored. Without a dot it has no
  // effect, so "X" still gives the full time; with a dot it must name a known part, so ".year" and
  // "a.b" fail.
  for (const Case& c : std::vector<Case>{
           {"{{#$time}}", R"("2024-03-05 07:08:09")"},
           {"{{#$time.date}}", R"("2024-03-05")"},
           {"{{#$time .date }}", R"("2024-03-05")"},
           {"{{#$timeX}}", R"("2024-03-05 07:08:09")"},
           {"{{#$time.year}}", "", "变量[.year]不存在"},
           {"{{#$timea.b}}", "", "变量[a.b]不存在"},
       }) {
    Check(c, First(c.tmpl, Ctx(variables_)), project_);
  }
}

TEST_F(EvalTest, SystemVariables) {
  // "limit" is found in Redis and "other" is not. The platform answer has a different value, so
  // reading "limit" from the platform by mistake would fail the first check.
  ASSERT_FALSE(real_->HSet(ctx_, project_ + ":system_variable", {{"limit", R"({"id":"limit","value":[1,"x"]})"}}).err);
  platform_->Set("Get", Answer::Of(R"({"id":"other","value":{"k":true}})"));
  Check({"{{#$systemVariable.limit}}", R"([1.0, "x"])"}, First("{{#$systemVariable.limit}}", Ctx(variables_)),
        project_);
  Check({"{{#$systemVariable.other}}", R"({"k": true})"}, First("{{#$systemVariable.other}}", Ctx(variables_)),
        project_);
  EXPECT_EQ(platform_->Calls("Get").at(0).args["tableName"], "systemVariable");

  platform_->Set("Get", Answer::Fail("down"));
  Check({"", "", "项目[@P]变量[gone]查询系统变量错误,查询接口错误,down"},
        First("{{#$systemVariable.gone}}", Ctx(variables_)), project_);

  // Without a project nothing reaches Redis.
  Value v = Value::parse(variables_);
  v.erase("#project");
  // "limit" is still in Redis, so a count of zero shows that the project is checked before the
  // cache is asked.
  auto counting = std::make_shared<cache::testing::CountingClient>(real_);
  Check({"", "", "项目id变量为空"}, First("{{#$systemVariable.limit}}", Ctx(v.dump(), counting)), project_);
  EXPECT_EQ(counting->Commands(), 0);
}

TEST_F(EvalTest, WithoutContextRecord) {
  // The fixture's bare context carries no record from WithContext. A variable needs one; the time
  // needs just the clock.
  auto r = First("{{a.b}}", ctx_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "模版表达式上下文未设置");
  auto t = First("{{#$time.date}}", ctx_);  // needs no record
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.value(), "2024-03-05");
}

TEST_F(EvalTest, RenderReplacesExpressionsByTheirText) {
  struct R {
    std::string tmpl, want;
  };
  // A template that is one whole expression keeps its value, so "{#1+2#}" gives the number 3. With
  // text around it the value is written into a string: the double 5 appears as "5", and the list
  // as compact JSON without a blank after the comma.
  for (const R& c : std::vector<R>{
           {"no expressions", R"("no expressions")"},
           {"{#1+2#}", "3.0"},
           {"n={{n}}, s={{s}}, today {{#$time.date}}", R"("n=5, s=text, today 2024-03-05")"},
           {"[{{a.b}}]", R"("[[1,2]]")"},
       }) {
    auto got = Render(Ctx(variables_), c.tmpl);
    ASSERT_FALSE(got.err) << c.tmpl << ": " << got.err.Text();
    EXPECT_EQ(got.value(), Value::parse(c.want)) << c.tmpl << " gave " << got.value().dump();
  }
}

}  // namespace
}  // namespace dms::flow::expr
