// expr-probe as a process: templates and variables in, the value or the error out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace dms {
namespace {

namespace fs = std::filesystem;
using dms::testing::Child;

// Runs the expr-probe binary once per table row and compares its exit code and output with what
// the row expects. Probe gives a run its own temporary directory and reads code and output while
// the Child is alive, then removes the directory. The code is optional because a wait can end
// without one, so the test asserts that it is there before comparing.
struct Outcome {
  std::optional<int> code;
  std::string output;
};

Outcome Probe(const std::vector<std::string>& args) {
  static int runs = 0;
  fs::path dir = fs::temp_directory_path() / ("expr-probe-test-" + dms::testing::RandomSuffix());
  fs::create_directories(dir);
  Outcome r;
  {
    Child c(EXPR_PROBE_BINARY, args, dir / ("out-" + std::to_string(++runs)), {{"TZ", "UTC"}});
    r.code = c.Wait();
    r.output = c.Output();
  }
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

TEST(ExprProbe, ValuesAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  };
  // The value of o.s is a single backslash between a and b. In the row that puts o inside a JSON
  // string it doubles three times: 2 in the JSON text of o, 4 inside the string v, 8 in the
  // printed result, which is a JSON string itself.
  const std::string vars = R"({"#project":"p1","f1":{"count":5},"o":{"s":"a\\b"}})";
  for (const Case& c : std::vector<Case>{
           {{"{#1+2#}"}, 0, "3"},
           {{"{# {{f1.count}} * 2 #}", vars}, 0, "10"},
           {{R"({"v":"{{o}}"})", vars}, 0, R"("{\"v\":\"{\\\"s\\\":\\\"a\\\\\\\\b\\\"}\"}")"},
           {{"{{#$time}}", "{}", "--now", "2024-03-05 07:08:09"}, 0, R"("2024-03-05 07:08:09")"},
           {{"{{nope}}", vars}, 1, "error: 模版[nope]变量未找到"},
           {{"{#'{{f1.count}}'#}", vars}, 1, "error: 脚本 {#'{{f1.count}}'#} 模版表达式错误"},
           {{"{{#$systemVariable.limit}}"}, 1, "error: 项目id变量为空"},
           {{"{{a"}, 1, "error: syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
           {{"{#)#}"}, 1, "error 100040003: "},
           {{"{{a}}", "{not json"}, 2, ""},
       }) {
    Outcome r = Probe(c.args);
    ASSERT_TRUE(r.code.has_value()) << c.args[0];
    EXPECT_EQ(*r.code, c.code) << c.args[0] << ": " << r.output;
    if (c.code != 2) {
      // An expectation ending in ": " is a prefix, so "error 100040003: " accepts whatever message
      // follows the number. Rows with exit code 2 have only their code checked.
      if (c.output.ends_with(": ")) {
        EXPECT_TRUE(r.output.starts_with(c.output)) << c.args[0] << ": " << r.output;
      } else {
        EXPECT_EQ(r.output, c.output) << c.args[0];
      }
    }
  }
}

}  // namespace
}  // namespace dms
