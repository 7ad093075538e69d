/*
 * Runs JavaScript through Runner and checks results, error codes, limits, engine caching, thread
 * placement and what a script costs the host. Most tests share two runners made once for the
 * suite, one with a 60 second limit and one with 300 milliseconds, and stay apart by using a
 * project named after the test. Tests that need other bounds build their own runner from
 * TestOptions, and two of them put FakeHost in place of the real engines to exercise the caching
 * alone. Cache time is the real clock plus an offset that the tests share and move forward, while
 * script limits and context deadlines run in real time. Several checks read process-wide figures
 * (resident memory, thread names, standard error), so they take a measure before they act and
 * compare with it.
 */
#include "jsrun/jsrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/exec/threads.h"
#include "service/json/json.h"

namespace dms::jsrun {
namespace {

using json::Value;

// The runner's clock, moved by hand.
std::shared_ptr<std::atomic<int64_t>> g_offset = std::make_shared<std::atomic<int64_t>>(0);
// The closure holds its own share of the offset, so a runner can go on reading it however long it
// lives. Real time still passes underneath; the offset is just added to it.
cache::NowFunc FakeNow() {
  return [o = g_offset] { return cache::Clock::now() + std::chrono::nanoseconds(o->load()); };
}
// Moves the clock of each runner built with TestOptions, the shared ones included, so engines
// cached by earlier tests may expire too. The jump stays for the tests that follow.
void Advance(cache::Clock::duration d) { g_offset->fetch_add(std::chrono::nanoseconds(d).count()); }

// The base for the runners here: the given time limit, the movable clock and four JS threads;
// callers then override single fields.
Options TestOptions(std::chrono::milliseconds timeout) {
  Options o;
  o.timeout = timeout;
  o.now = FakeNow();
  o.engine.threads = 4;
  return o;
}

// Every test names its own project, so engines and `_state` of one test never meet another's.
std::string Project() {
  // Needs a running test, so it cannot be used from SetUpTestSuite. In the first test below the
  // name is "JsrunTest.LibrariesUnderTheirGlobals".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Gives 0 for an error that carries no response, so a comparison with an expected code fails with
// a readable number instead of following a null pointer.
int64_t Code(const Error& err) {
  const auto* re = errors::AsResponse(err);
  return re != nullptr ? re->Code : 0;
}

// Building a runner compiles the libraries, so the suite pays for it once and its tests share the
// result. Engines pile up in the shared runners, which is why tests compare engine counts with a
// value taken at their start.
class JsrunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = Runner::New(TestOptions(std::chrono::seconds(60)));
    ASSERT_FALSE(r.err) << r.err.Text();
    // Ownership passes to a plain static pointer, so the runner is destroyed in TearDownTestSuite
    // and not during the destruction of globals.
    runner_ = std::move(r.value()).release();
    // A short limit for the calls that never end; nothing else runs on this one.
    auto s = Runner::New(TestOptions(std::chrono::milliseconds(300)));
    ASSERT_FALSE(s.err) << s.err.Text();
    short_runner_ = std::move(s.value()).release();
  }
  // Deleting null is harmless, so this also works when the set-up stopped before the second
  // runner.
  static void TearDownTestSuite() {
    delete runner_;
    delete short_runner_;
    runner_ = short_runner_ = nullptr;
  }

  // The arguments are taken by value: what a script writes into a map argument lands in this copy
  // and is lost to the caller. Tests that look at such writes call Run themselves.
  static Result<ScriptValue> Call(Runner* r, const std::string& project, const std::string& script,
                                  std::vector<Value> args = {}) {
    return r->Run(Context::Background(), project, script, args);
  }
  static Result<ScriptValue> Call(const std::string& script, std::vector<Value> args = {}) {
    return Call(runner_, Project(), script, std::move(args));
  }
  // Uses EXPECT because ASSERT needs a function that returns nothing; the script's text in the
  // message tells which call failed.
  static Value Must(const std::string& script, std::vector<Value> args = {}) {
    auto r = Call(script, std::move(args));
    EXPECT_FALSE(r.err) << script << ": " << r.err.Text();
    return r.value().value;
  }
  static Runner* runner_;
  static Runner* short_runner_;
};
Runner* JsrunTest::runner_ = nullptr;
Runner* JsrunTest::short_runner_ = nullptr;

// The expected value is JSON and is parsed before the comparison, so its spacing and escapes do
// not matter.
struct LibraryCase {
  const char* name;
  const char* expression;
  const char* want;  // JSON
};

// Checks that each library is reachable under its global name and its aliases, and does real work
// with it: one hash, one conversion, one date sum and so on.
TEST_F(JsrunTest, LibrariesUnderTheirGlobals) {
  const LibraryCase cases[] = {
      {"crypto-js", R"(CryptoJS.MD5("abc").toString())", R"("900150983cd24fb0d6963f7d28e17f72")"},
      {"crypto-js alias", "cryptoJs === CryptoJS", "true"},
      {"buffer", R"(Buffer.from("hi").toString("base64"))", R"("aGk=")"},
      {"iconv-lite", R"(iconv.decode(Buffer.from([0xc4,0xe3,0xba,0xc3]),"gbk"))", R"("你好")"},
      {"iconv alias", "iconvLite === iconv", "true"},
      {"lodash", "_.chunk([1,2,3],2)", "[[1,2],[3]]"},
      {"lodash alias", "lodash === _", "true"},
      {"moment", R"(moment("2024-05-15").add(1,"d").format("YYYY-MM-DD"))", R"("2024-05-16")"},
      {"xml-js", R"(xmlJs.xml2js("<a>1</a>",{compact:true}))", R"({"a":{"_text":"1"}})"},
      {"formulajs", "formulajs.SUM([1,2,3])", "6"},
      {"formulajs alias", "formulajsformulajs === formulajs", "true"},
      {"node:util", R"(require("node:util").format("%s=%d","a",5))", R"("a=5")"},
      {"util", R"(require("util").format("%j %o %%", {a:1}, [1]))", R"("{\"a\":1} [ 1 ] %")"},
      {"node:console", R"(typeof require("node:console").log)", R"("function")"},
      {"aes", R"(CryptoJS.AES.decrypt(CryptoJS.AES.encrypt("secret msg","pass phrase").toString(),"pass phrase")
                     .toString(CryptoJS.enc.Utf8))",
       R"("secret msg")"},
      {"random salt", "CryptoJS.lib.WordArray.random(16).sigBytes", "16"},
      {"getRandomValues", "crypto.getRandomValues(new Uint8Array(64)).some(b => b !== 0)", "true"},
  };
  // One engine answers every case, so the libraries run once: handler(i) gives case i's value.
  std::string script = "var cases = [";
  // Each expression is wrapped in an arrow function, so nothing is evaluated while the script
  // loads. An expression that throws then fails its own case and not the build of the engine they
  // share.
  for (const auto& c : cases) script += std::string("() => ") + c.expression + ",\n";
  script += "]; function handler(i) { return cases[i](); }";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Value want;
    ASSERT_FALSE(json::Unmarshal(c.want, want)) << c.name;
    // The script's text is the same each time and just the index changes, so the calls find the
    // cached engine.
    auto got = Call(script, {Value(i)});
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
    EXPECT_EQ(got.value().value, want) << c.name << ": " << got.value().value.dump();
  }
}

// Follows one counter through the expiry: 1, 2, 3, then 4 after four idle minutes, then 1 again
// once the engine has been unused for five minutes and a second.
TEST_F(JsrunTest, StateCountsPerEngineAndStartsAgainAfterTheExpiry) {
  const std::string script = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";
  for (int want : {1, 2, 3}) EXPECT_EQ(Must(script), Value(want));
  Advance(std::chrono::minutes(4));
  EXPECT_EQ(Must(script), Value(4));  // each use moves the expiry
  // Counted from the use just made at minute four, not from the build.
  Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(Must(script), Value(1));
  EXPECT_EQ(Must(script), Value(2));
}

// The array tells a kept engine from a repeated load: the second call gives [2,1]. A fresh engine
// would give [1,1], and top-level code run again would not leave `loaded` at 1 with `calls` at 2.
TEST_F(JsrunTest, TopLevelVariablesLiveWithTheEngine) {
  const std::string script =
      "let calls = 0; var loaded = (globalThis.loaded || 0) + 1;"
      "function handler() { return [++calls, loaded]; }";
  EXPECT_EQ(Must(script), Value::parse("[1,1]"));
  EXPECT_EQ(Must(script), Value::parse("[2,1]"));
}

// The project is part of what identifies an engine. The calls are interleaved so that a shared
// counter would show at once: a, a, b, a, b must give 1, 2, 1, 3, 2.
TEST_F(JsrunTest, SameScriptInTwoProjectsKeepsTwoCounters) {
  const std::string script = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";
  std::string a = Project() + "/a", b = Project() + "/b";
  auto n = [&](const std::string& p) { return Call(runner_, p, script).value().value; };
  EXPECT_EQ(n(a), Value(1));
  EXPECT_EQ(n(a), Value(2));
  EXPECT_EQ(n(b), Value(1));
  EXPECT_EQ(n(a), Value(3));
  EXPECT_EQ(n(b), Value(2));
}

// The first call overwrites the global `handler` from inside. The second still answers "original",
// so the runner calls the function it took after loading and does not look the name up again.
TEST_F(JsrunTest, HandlerFoundAfterTheScriptRanStaysTheHandler) {
  const std::string script = "function handler() { handler = function() { return 'replaced'; }; return 'original'; }";
  EXPECT_EQ(Must(script), Value("original"));
  EXPECT_EQ(Must(script), Value("original"));
}

// A map argument is written through to the host's value, nested maps included, while a list is
// handed over as a copy. The script adds, deletes and nests keys, and the host then compares its
// own map.
TEST_F(JsrunTest, MapArgumentIsALiveView) {
  std::vector<Value> args{Value::parse(R"({"keep":1,"gone":true,"inner":{"x":1},"list":[1,2]})"), Value(7)};
  auto r = runner_->Run(Context::Background(), Project(),
                        "function handler(m, n) {"
                        "  m.added = 'v' + n; delete m.gone; m.inner.y = m.inner.x + 1; m.obj = {deep: [1, {z: 2}]};"
                        "  m.list.push(3);"  // lists are copies
                        "  return [Object.keys(m).join(','), 'keep' in m, m.hasOwnProperty('gone'), typeof m];"
                        "}",
                        args);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Enumeration follows insertion: "gone" has left, and "added" and "obj" come last in the order
  // they were set.
  EXPECT_EQ(r.value().value, Value::parse(R"(["keep,inner,list,added,obj",true,false,"object"])"));
  // The push of 3 is missing from "list", as it went to the script's copy; "inner" got y = 1 + 1
  // because nested maps are live too.
  EXPECT_EQ(args[0], Value::parse(R"({"keep":1,"inner":{"x":1,"y":2.0},"list":[1,2],"added":"v7",
                                      "obj":{"deep":[1.0,{"z":2.0}]}})"));
  EXPECT_EQ(args[1], Value(7));
}

// A script can store the view in a global and find it again in a later call, when the host's map
// may be gone. The write through it must throw, which the handler reports as 'refused'; 'wrote'
// would mean that the view still reached the old map.
TEST_F(JsrunTest, ViewKeptPastItsCallNoLongerReachesTheMap) {
  const std::string script =
      "var kept; function handler(m) { if (kept) { try { kept.x = 1; } catch (e) { return 'refused'; } return 'wrote'; "
      "}"
      " kept = m; return Object.keys(kept).length; }";
  std::vector<Value> first{Value::parse(R"({"a":1})")};
  ASSERT_FALSE(runner_->Run(Context::Background(), Project(), script, first).err);
  std::vector<Value> second{Value(0)};
  // Same project and text, so the same engine answers and `kept` still holds the first call's
  // view. The argument here is a plain number.
  auto r = runner_->Run(Context::Background(), Project(), script, second);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value().value, Value("refused"));
}

// A result carries three things: the JSON value, the text JavaScript would print for it, and a
// flag that separates undefined from null, which JSON cannot tell apart.
TEST_F(JsrunTest, ResultsKeepUndefinedAndText) {
  auto undef = Call("function handler() {}");
  ASSERT_FALSE(undef.err);
  EXPECT_TRUE(undef.value().undefined);
  EXPECT_EQ(undef.value().text, "undefined");
  auto null = Call("function handler() { return null; }");
  EXPECT_FALSE(null.value().undefined);
  EXPECT_TRUE(null.value().value.is_null());
  // The value goes through JSON, so the Date becomes its ISO string, while the text is the
  // object's ordinary string conversion and shows none of its fields.
  auto obj = Call("function handler(x) { return {x: x, when: new Date(0)}; }", {Value("a")});
  EXPECT_EQ(obj.value().value, Value::parse(R"({"x":"a","when":"1970-01-01T00:00:00.000Z"})"));
  EXPECT_EQ(obj.value().text, "[object Object]");
  // 2.5 * 2 is a whole number, and its text is JavaScript's "5", not "5.0".
  auto num = Call("function handler(x) { return x * 2; }", {Value(2.5)});
  EXPECT_EQ(num.value().value, Value(5.0));
  EXPECT_EQ(num.value().text, "5");
}

// Scripts are loaded as sloppy code: `with` would be a syntax error in strict mode. The handler is
// called with an undefined `this`, which sloppy functions see as the global object and strict ones
// see unchanged.
TEST_F(JsrunTest, SloppyGlobalCodeAndUndefinedThis) {
  EXPECT_EQ(Must("function handler(a) { with ({x: 1}) { return x + a; } }", {Value(2)}), Value(3));
  EXPECT_EQ(Must("function handler() { return this === globalThis; }"), Value(true));
  EXPECT_EQ(Must("function handler() { 'use strict'; return this === undefined; }"), Value(true));
}

struct FailureCase {
  const char* name;
  const char* script;
  int64_t code;
  const char* text;  // part of the error's text
};

// The code tells where a call failed: kErrScript for text that does not compile or throws at the
// top level, kErrNoHandler when no function named handler results, and kErrHandler for what
// happens in the call, including a result that cannot be converted. The same kind of require fails
// with either code, depending on where it stands.
TEST_F(JsrunTest, FailuresCarryTheirCodes) {
  const FailureCase cases[] = {
      {"syntax", "function handler( {", kErrScript, "SyntaxError"},
      {"top-level throw", "throw new Error('boom'); function handler() {}", kErrScript, "Error: boom"},
      {"no handler", "var x = 1;", kErrNoHandler, "脚本函数handler未找到"},
      {"handler is a number", "handler = 5", kErrNoHandler, "脚本函数handler未找到"},
      {"handler throws", "function handler() { throw new TypeError('bad input'); }", kErrHandler,
       "TypeError: bad input"},
      {"handler throws a value", "function handler() { throw 'plain'; }", kErrHandler, "plain"},
      {"cyclic result", "function handler() { var a = {}; a.a = a; return a; }", kErrHandler, "cyclic"},
      {"require a file at top level", "require('/etc/hostname'); function handler() {}", kErrScript, "Invalid module"},
      {"require a relative file", "function handler() { return require('../configs/config.yaml'); }", kErrHandler,
       "Invalid module"},
      {"require a module", "function handler() { return require('fs'); }", kErrHandler, "Invalid module 'fs'"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {  // a failed build leaves nothing behind: the second call fails the same way
      auto r = Call(c.script);
      ASSERT_TRUE(r.err) << c.name;
      const auto* re = errors::AsResponse(r.err);
      // Stops the test before the fields are read through a null pointer.
      ASSERT_NE(re, nullptr) << c.name;
      EXPECT_EQ(re->Code, c.code) << c.name;
      EXPECT_EQ(re->StatusCode, 400) << c.name;
      EXPECT_EQ(re->Field, "") << c.name;
      EXPECT_THAT(r.err.Text(), ::testing::HasSubstr(c.text)) << c.name;
    }
  }
}

// Two different scripts without a handler yield the very same error object, compared by address
// and not just by text.
TEST_F(JsrunTest, MissingHandlerIsOneSharedError) {
  auto a = Call("handler = 5");
  auto b = Call("var nothing;");
  ASSERT_TRUE(a.err && b.err);
  EXPECT_EQ(a.err.get(), b.err.get());
  EXPECT_EQ(errors::AsResponse(a.err)->Message, "脚本函数handler未找到");
}

// Six failed builds, two in each of three rounds, must leave the number of cached engines as it
// was; otherwise broken scripts would fill the cache.
TEST_F(JsrunTest, FailedBuildsAreNotCached) {
  size_t before = runner_->CachedEngines();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Code(Call("throw 1; function handler() {}").err), kErrScript);
    EXPECT_EQ(Code(Call("var handler = 'no';").err), kErrNoHandler);
  }
  EXPECT_EQ(runner_->CachedEngines(), before);
}

// Ends a handler in three ways that would otherwise not return: a busy loop, a long sleep in host
// code, and a loop inside try/catch. The last shows that the stop is not an ordinary exception,
// since the script would then return 'caught'.
TEST_F(JsrunTest, CallsThatNeverEndStopAtTheLimitAndTheEngineIsRebuilt) {
  const std::string script =
      "var n = 0; function handler(how) { n++;"
      "  if (how === 'loop') { while (true) {} }"
      "  if (how === 'sleep') { apilib.SleepMill(1e12); }"
      "  if (how === 'catch') { try { while (true) {} } catch (e) { return 'caught'; } }"
      "  return n; }";
  // The text stays the same and the argument picks the branch, so the calls share one engine and
  // `n` shows whether it survived.
  auto call = [&](const char* how) { return Call(short_runner_, Project(), script, {Value(how)}); };
  EXPECT_EQ(call("count").value().value, Value(1));
  EXPECT_EQ(call("count").value().value, Value(2));
  for (const char* how : {"loop", "sleep", "catch"}) {
    auto r = call(how);
    ASSERT_TRUE(r.err) << how;
    EXPECT_EQ(Code(r.err), kErrHandler) << how;
    EXPECT_EQ(r.err.Text(), "timeout") << how;
    // The stopped engine was dropped: a fresh one counts from 1.
    auto next = call("count");
    ASSERT_FALSE(next.err) << how << ": " << next.err.Text();
    EXPECT_EQ(next.value().value, Value(1)) << how;
  }
}

// The limit covers loading as well. A timeout carries kErrHandler even here, where an ordinary
// top-level failure would carry kErrScript.
TEST_F(JsrunTest, TopLevelCodeThatNeverEndsStopsAtTheLimit) {
  auto r = Call(short_runner_, Project(), "while (true) {} function handler() {}");
  EXPECT_EQ(Code(r.err), kErrHandler);
  EXPECT_EQ(r.err.Text(), "timeout");
}

// The caller's context can stop a running script well before the runner's own 60 second limit:
// here after 50 milliseconds.
TEST_F(JsrunTest, ContextEndStopsTheCall) {
  const std::string script = "function handler(loop) { while (loop) {} return 1; }";
  ASSERT_EQ(Must(script, {Value(false)}), Value(1));  // built without a deadline
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  std::vector<Value> args{Value(true)};
  auto r = runner_->Run(ctx, Project(), script, args);
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Code(r.err), kErrHandler);
  // Either the stopped script or the ended context may be what the call reports, so both texts are
  // accepted.
  EXPECT_THAT(r.err.Text(), ::testing::AnyOf("timeout", "context deadline exceeded"));
}

// Zero and negative times count as no wait. Neither may be an error or turn into a very long
// sleep.
TEST_F(JsrunTest, SleepMillWithNothingToWaitReturnsAtOnce) {
  EXPECT_EQ(Must("function handler() { apilib.SleepMill(0); apilib.SleepMill(-5); apilib.SleepMill(1); return 1; }"),
            Value(1));
}

// 64 threads increment one counter without any lock in the script. If the runner let two calls
// into the engine together, or gave a caller another engine, a number would repeat; sorted, the
// answers must be exactly 1 to 64.
TEST_F(JsrunTest, ParallelCallsOfOneScriptRunOneAtATime) {
  const std::string script = "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; }";
  std::vector<int> got(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    // `i` is copied, as the loop goes on while the thread runs. Each thread writes its own
    // element, so the vector needs no lock.
    threads.emplace_back([&, i] {
      auto r = Call(runner_, Project(), script);
      // A failed call leaves -1, which sorts to the front and breaks the comparison below.
      got[i] = r.err ? -1 : static_cast<int>(r.value().value.get<double>());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], i + 1);
}

// Calls of one text take turns on their engine, while another text has an engine of its own. The
// order is asserted for the two calls of `a`; the overlap with `b` depends on the machine and is
// just printed.
TEST_F(JsrunTest, OneScriptsCallsFollowEachOtherOtherScriptsRunBeside) {
  // Each call reports when its handler started and ended (milliseconds since the epoch).
  const std::string a = "function handler() { var s = Date.now(); apilib.SleepMill(500); return [s, Date.now()]; }";
  // The trailing comment makes this a different text, and so a different engine, with the same
  // behaviour.
  const std::string b = "function handler() { var s = Date.now(); apilib.SleepMill(500); return [s, Date.now()]; } //b";
  struct Span {
    const std::string* script;
    double start = 0, end = 0;
  };
  std::vector<Span> spans{{&a}, {&a}, {&b}};
  std::vector<std::thread> threads;
  for (auto& s : spans) {
    // The reference stays valid because the vector does not grow after this point. A failed ASSERT
    // leaves the lambda, not the test, so the span then keeps its zeros.
    threads.emplace_back([&s] {
      auto r = Call(runner_, Project(), *s.script);
      ASSERT_FALSE(r.err) << r.err.Text();
      s.start = r.value().value[0].get<double>();
      s.end = r.value().value[1].get<double>();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : spans) {
    std::printf("%s %.0f..%.0f\n", s.script == &a ? "a" : "b", s.start, s.end);
  }
  // The lock orders the two calls of a, whatever the machine's speed.
  EXPECT_TRUE(spans[0].end <= spans[1].start || spans[1].end <= spans[0].start);
}

// log, warn and error all go to standard error, each line led by date and time. The first argument
// is a format when it has placeholders, and objects are printed in the inspecting style rather
// than as JSON.
TEST_F(JsrunTest, ConsoleWritesDatedLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  auto r = Call(
      "function handler() { console.log('%s=%d', 'a', 5); console.warn({k: [1, 'x']}); "
      "console.error('e', 2); }");
  // The capture ends before the first assertion, so that a failure message is not swallowed by it.
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_THAT(out, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} a=5\n"
                                           "[0-9/]{10} [0-9:]{8} \\{ k: \\[ 1, 'x' \\] \\}\n"
                                           "[0-9/]{10} [0-9:]{8} e 2\n"));
}

// typeof 'mine' is "string" and typeof null is "object", hence "stringobject": the script really
// did overwrite its globals.
TEST_F(JsrunTest, GlobalsChangedByOneScriptStayOnItsEngine) {
  EXPECT_EQ(Must("_ = 'mine'; Buffer = null; function handler() { return typeof _ + typeof Buffer; }"),
            Value("stringobject"));
  // A different text gets another engine of the same project, where the libraries are intact.
  EXPECT_EQ(Must("function handler() { return typeof _.chunk + typeof Buffer.from; }"), Value("functionfunction"));
}

// Here the caller's id names the engine instead of the script's text. A new text is run in the
// same global scope, so what the old one declared is still there: 'kept' + 2 gives "kept2".
TEST_F(JsrunTest, AnotherTextUnderTheSameIdRunsOnTopOfTheOld) {
  std::vector<Value> none;
  auto first = runner_->RunByIdAndScript(Context::Background(), Project(), "id",
                                         "var old = 'kept'; function handler() { return 1; }", none);
  ASSERT_FALSE(first.err) << first.err.Text();
  auto second =
      runner_->RunByIdAndScript(Context::Background(), Project(), "id", "function handler() { return old + 2; }", none);
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.value().value, Value("kept2"));
  // A text that fails keeps the handler that was there.
  auto bad = runner_->RunByIdAndScript(Context::Background(), Project(), "id", "throw 1", none);
  EXPECT_EQ(Code(bad.err), kErrScript);
  auto again =
      runner_->RunByIdAndScript(Context::Background(), Project(), "id", "function handler() { return old + 2; }", none);
  EXPECT_EQ(again.value().value, Value("kept2"));
}

TEST_F(JsrunTest, DigestIsLowercaseMd5) {
  EXPECT_EQ(Runner::Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Runner::Digest(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// A runner whose only limit that matters is memory: the time limit is far beyond what any machine needs to reach it.
std::unique_ptr<Runner> MemoryRunner(size_t memory_limit) {
  // Returns null after a failed start, so callers check the pointer before they use it.
  Options o = TestOptions(std::chrono::minutes(10));
  o.engine.threads = 1;
  // 1 GiB, above the limits the callers pass (16 and 512 MiB), so the engine's own memory limit is
  // the one reached first.
  o.engine.heap_limit_bytes = size_t{1} << 30;
  o.engine.memory_limit_bytes = memory_limit;
  auto r = Runner::New(o);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.err ? nullptr : std::move(r.value());
}

// `grow` and `text` belong together: the expected text also decides whether the engine is rebuilt
// afterwards.
struct HostileCase {
  const char* name;
  const char* grow;  // the body of a branch of the handler; `m` is a map argument
  const char* text;  // part of the error's text
};

// Each script first outgrows a limit and is then called again without growing. Running out of
// memory costs the script its engine, so the counter restarts at 1; too much recursion is an
// ordinary throw, so the engine is kept and the counter reads 2.
TEST(JsrunMemoryTest, ScriptsThatOutgrowTheirMemoryAreStoppedAndTheirEnginesRebuilt) {
  auto runner = MemoryRunner(size_t{16} << 20);
  ASSERT_NE(runner, nullptr);
  const HostileCase cases[] = {
      // Array elements and string buffers live outside SpiderMonkey's own heap.
      {"array elements", "var a = []; while (true) a.push(new Array(1e5).fill(n));", "out of memory"},
      {"16 MiB strings",
       "var a = []; for (let i = 0; ; i++) { let s = 'x'.repeat(16 << 20) + i; s.charCodeAt(0); a.push(s); }",
       "out of memory"},
      {"large ArrayBuffers", "var a = []; while (true) a.push(new ArrayBuffer(16 << 20));", "out of memory"},
      {"object flood", "var a = []; for (let i = 0; ; i++) a.push({i: i, list: [i, n]});", "out of memory"},
      {"_state flood", "for (let i = 0; ; i++) _state['k' + i] = 'v'.repeat(1 << 16) + i;", "out of memory"},
      {"map argument flood", "for (let i = 0; ; i++) m['k' + i] = 'v'.repeat(1 << 16) + i;", "out of memory"},
      {"recursion", "function f(k) { return f(k + 1) + 1; } return f(0);", "too much recursion"},
      {"deep result", "var a = []; for (let i = 0; i < 1e5; i++) a = [a]; return a;", "too much recursion"},
  };
  for (const auto& c : cases) {
    // The growing branch depends on an argument so that both calls have the same text and meet the
    // same engine. `n` is raised before the branch, so a stopped call has counted too.
    const std::string script = std::string("var n = 0; function handler(grow, m) { n++; if (grow) { ") + c.grow +
                               " } return n; } // " + c.name;
    std::vector<Value> grow{Value(true), Value::object()};
    auto stopped = runner->Run(Context::Background(), "memory", script, grow);
    ASSERT_TRUE(stopped.err) << c.name;
    EXPECT_EQ(errors::AsResponse(stopped.err)->Code, kErrHandler) << c.name;
    EXPECT_THAT(stopped.err.Text(), ::testing::HasSubstr(c.text)) << c.name;
    std::vector<Value> count{Value(false), Value::object()};
    // With one JS thread in this runner, an answer here also shows that the thread outlived the
    // script it stopped.
    auto next = runner->Run(Context::Background(), "memory", script, count);
    ASSERT_FALSE(next.err) << c.name << ": " << next.err.Text();
    // A stopped engine is rebuilt (a fresh one counts from 1); one that only threw is kept.
    EXPECT_EQ(next.value().value, Value(std::string(c.text) == "out of memory" ? 1 : 2)) << c.name;
  }
}

// Memory the host holds, out of every engine's reach; a global, so that the allocation is not optimised away.
std::atomic<char*> g_host_memory{nullptr};

// The host alone holds 600 MiB, more than the 512 MiB allowed to a script. If the limit were
// compared with the memory of the whole process, this small handler could not run.
TEST(JsrunMemoryTest, HostMemoryDoesNotCountAgainstScripts) {
  auto runner = MemoryRunner(size_t{512} << 20);
  ASSERT_NE(runner, nullptr);
  g_host_memory.store(new char[size_t{600} << 20]);  // never touched: counted by the allocator, not resident
  // Frees the block on each way out of the test, including a failed ASSERT. The exchange leaves
  // null behind.
  struct Free {
    ~Free() { delete[] g_host_memory.exchange(nullptr); }
  } free_host;
  // A new engine (its libraries run for a while) and a handler that allocates nothing.
  std::vector<Value> none;
  auto r = runner->Run(Context::Background(), "host", "function handler() { return 1; }", none);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value().value, Value(1));
}

// Two projects share a JS thread whose heap limit equals one engine's memory limit, 64 MiB each.
// One project holds 700000 objects while the other makes 500000, and neither may fail because of
// the other.
TEST(JsrunMemoryTest, AnotherProjectsHeapNeverFailsAScript) {
  // One JS thread, its heap limit as large as one engine's memory, as by default.
  Options o = TestOptions(std::chrono::minutes(10));
  o.engine.threads = 1;
  o.engine.memory_limit_bytes = size_t{64} << 20;
  o.engine.heap_limit_bytes = size_t{64} << 20;
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  auto& runner = made.value();
  const std::string keeper =
      "var keep = []; function handler(n) { for (let i = 0; i < n; i++) keep.push({i: i}); return keep.length; }";
  const std::string worker =
      "function handler(n) { var a = []; for (let i = 0; i < n; i++) a.push({i: i}); return a.length; }";
  auto run = [&](const char* project, const std::string& script, int n) {
    std::vector<Value> args{Value(n)};
    return runner->Run(Context::Background(), project, script, args);
  };
  constexpr int kKept = 700000, kWorked = 500000;
  // Shows that the worker fits within its own limit, so a later failure could be blamed on its
  // neighbour alone.
  auto alone = run("worker", worker, kWorked);
  ASSERT_FALSE(alone.err) << alone.err.Text();
  // The keeper holds most of its own memory, and keeps it.
  auto kept = run("keeper", keeper, kKept);
  ASSERT_FALSE(kept.err) << kept.err.Text();
  // Repeated, because each round leaves garbage behind that must be collected without being
  // charged to the next.
  for (int i = 0; i < 3; ++i) {
    auto beside = run("worker", worker, kWorked);
    ASSERT_FALSE(beside.err) << i << ": " << beside.err.Text();
    EXPECT_EQ(beside.value().value, Value(kWorked));
  }
  // Adding nothing returns the old length: 700000 shows that the keeper's engine was neither
  // dropped nor rebuilt meanwhile.
  EXPECT_EQ(run("keeper", keeper, 0).value().value, Value(kKept));
}

// Waits for a condition with a generous bound.
bool WaitFor(const std::function<bool()>& cond) {
  // Polls every 2 milliseconds for up to 60 seconds, so a slow machine gets time and a quick one
  // loses little.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the time is up, for a condition that came true during the final sleep.
  return cond();
}

// With a single JS thread all engines compete for it, which makes queueing between projects
// certain. Null after a failed start.
std::unique_ptr<Runner> OneThreadRunner(std::chrono::milliseconds timeout) {
  Options o = TestOptions(timeout);
  o.engine.threads = 1;
  auto r = Runner::New(o);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.err ? nullptr : std::move(r.value());
}

// The script every sleeper runs: it sleeps for its argument's milliseconds.
constexpr const char* kSleepScript = "function handler(ms) { apilib.SleepMill(ms); return ms; }";

// A call that sleeps in its script, on a thread of its own, until it is ended.
class Sleeper {
 public:
  // The call is started here but may still be waiting for a thread when the constructor returns;
  // tests wait for RunningScripts() before they rely on it.
  Sleeper(Runner* runner, std::string project, std::string script = kSleepScript) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // Captures `this`, so the object must stay where it is, hence the deleted copies. The context,
    // project and script are the thread's own copies.
    thread_ = std::thread([this, runner, ctx = ctx, project = std::move(project), script = std::move(script)] {
      // 50 seconds: longer than the tests need, yet below the 60 second limit of their runners, so
      // the call ends by cancellation and not by a timeout.
      std::vector<Value> args{Value(50000)};
      // `result_` has no lock. It is written before the thread ends and read after the join in
      // End().
      result_ = runner->Run(ctx, project, script, args);
      done_ = true;
    });
  }
  // Ends the call even when a test returns early, so the thread is joined before the members it
  // writes to are destroyed.
  ~Sleeper() { End(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool Done() const { return done_.load(); }
  // Cancels the call and gives what it returned.
  const Result<ScriptValue>& End() {
    cancel_();
    // Lets End() be called again, as the destructor does after a test has already called it: the
    // second time there is nothing to join.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  Result<ScriptValue> result_;
  std::atomic<bool> done_{false};
};

struct PromiseCase {
  const char* name;
  const char* script;
  const char* text;  // the error's text
};

// The handler's promise jobs belong to the call: they run before it returns and under the same
// limit. Several endless jobs check that stopping the first does not just start the next, and the
// throwing case checks that the thrown error is reported and the leftover job dropped.
TEST_F(JsrunTest, PromiseJobsEndAtTheLimitAndLeaveNothingForTheNextCall) {
  auto runner = OneThreadRunner(std::chrono::milliseconds(300));
  ASSERT_NE(runner, nullptr);
  const PromiseCase cases[] = {
      {"two endless jobs",
       "function handler() { for (let i = 0; i < 2; i++) Promise.resolve().then(() => { for (;;) {} }); return 1; }",
       "timeout"},
      {"three endless jobs",
       "function handler() { for (let i = 0; i < 3; i++) Promise.resolve().then(() => { for (;;) {} }); return 1; }",
       "timeout"},
      {"endless chain of short jobs", "function handler() { (function next() { Promise.resolve().then(next); })(); }",
       "timeout"},
      {"jobs left by a throw",
       "function handler() { Promise.resolve().then(() => { for (;;) {} }); throw new Error('thrown'); }",
       "Error: thrown"},
      {"jobs of top-level code",
       "for (let i = 0; i < 2; i++) Promise.resolve().then(() => { for (;;) {} }); function handler() { return 1; }",
       "timeout"},
  };
  for (const auto& c : cases) {
    // A project for each case, so a case starts on an engine that no other case has stopped.
    auto r = Call(runner.get(), Project() + "/" + c.name, c.script);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(Code(r.err), kErrHandler) << c.name;
    EXPECT_THAT(r.err.Text(), ::testing::HasSubstr(c.text)) << c.name;
    // The one JS thread serves another project's new engine and call, with nothing of the last run in them.
    auto next = Call(runner.get(), Project() + "/after " + c.name, "function handler() { return 'served'; }");
    ASSERT_FALSE(next.err) << c.name << ": " << next.err.Text();
    EXPECT_EQ(next.value().value, Value("served")) << c.name;
  }
  // Jobs that end run within their call.
  std::vector<Value> args{Value::object()};
  // The job sets its key after `return 1` but before Run returns, so the map argument must still
  // be live while the jobs run.
  auto r = runner->Run(Context::Background(), Project(),
                       "function handler(m) { Promise.resolve().then(() => { m.later = 'set'; }); return 1; }", args);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(args[0], Value::parse(R"({"later":"set"})"));
}

// The limit is 3 seconds. The second call waits up to 2 seconds for the thread and then sleeps
// 1.5, about 3.5 in all, so it would time out if the wait were counted. It must succeed.
TEST_F(JsrunTest, WaitingForTheThreadDoesNotCountAgainstTheLimit) {
  // Two engines on one JS thread: one call sleeps for most of its limit, the other waits behind it and then needs
  // most of its own.
  auto runner = OneThreadRunner(std::chrono::seconds(3));
  ASSERT_NE(runner, nullptr);
  const std::string script = "function handler(ms) { apilib.SleepMill(ms); return ms; }";
  const std::string a = Project() + "/a", b = Project() + "/b";
  // Both engines are built beforehand, so neither build takes part in the timing.
  ASSERT_FALSE(Call(runner.get(), a, script, {Value(0)}).err);
  ASSERT_FALSE(Call(runner.get(), b, script, {Value(0)}).err);
  Result<ScriptValue> slow;
  std::thread sleeper([&] { slow = Call(runner.get(), a, script, {Value(2000)}); });
  // Makes sure the 2 second sleep holds the thread before the second call is made; otherwise that
  // call might go first and wait for nothing.
  ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() == 1; }));
  auto r = Call(runner.get(), b, script, {Value(1500)});
  // `slow` belongs to the other thread until this join, so it is read after it.
  sleeper.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value().value, Value(1500));
  ASSERT_FALSE(slow.err) << slow.err.Text();
}

// A new engine must be placed by how busy the threads are and not in turn. The sleeper holds its
// thread for up to 50 seconds, so an answer while it still sleeps can have come from the other
// thread alone.
TEST_F(JsrunTest, NewEnginesGoToAThreadThatIsNotBusy) {
  Options o = TestOptions(std::chrono::seconds(60));
  o.engine.threads = 2;
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  auto& runner = made.value();
  const std::string sleeper = Project() + "/sleeper";
  // One engine on each thread, so that taking turns would put the next one beside the sleeper.
  ASSERT_FALSE(Call(runner.get(), sleeper, kSleepScript, {Value(0)}).err);
  ASSERT_FALSE(Call(runner.get(), Project() + "/idle", kSleepScript, {Value(0)}).err);
  Sleeper sleeping(runner.get(), sleeper);
  ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() == 1; }));
  auto r = Call(runner.get(), Project() + "/new", kSleepScript, {Value(0)});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(sleeping.Done()) << "the new engine was served only after the sleeper";
  // The reference points into the Sleeper, which lives to the end of the test.
  const auto& slept = sleeping.End();
  ASSERT_TRUE(slept.err);
  EXPECT_EQ(Code(slept.err), kErrHandler);
  EXPECT_EQ(slept.err.Text(), "context canceled");
}

// Two milliseconds do not suffice to set up the libraries of a new engine. The caller gets the
// same code and text as for a script that ran too long, whatever stage the build had reached.
TEST_F(JsrunTest, DeadlineTooShortForANewEngineIsATimeout) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(2));
  std::vector<Value> none;
  auto r = runner_->Run(ctx, Project(), "function handler() { return 1; }", none);
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Code(r.err), kErrHandler);
  EXPECT_EQ(r.err.Text(), "timeout");
}

// A call may end while it is still in the queue: its deadline of 200 milliseconds passes while
// another project's script holds the only thread. It must return then, not when the thread comes
// free.
TEST_F(JsrunTest, CallQueuedBehindALongScriptEndsAtItsDeadline) {
  auto runner = OneThreadRunner(std::chrono::seconds(60));
  ASSERT_NE(runner, nullptr);
  const std::string other = Project() + "/other", mine = Project() + "/mine";
  ASSERT_FALSE(Call(runner.get(), other, kSleepScript, {Value(0)}).err);
  ASSERT_FALSE(Call(runner.get(), mine, kSleepScript, {Value(0)}).err);
  Sleeper sleeping(runner.get(), other);
  ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() == 1; }));
  // Queued for the one thread, behind the other project's sleeper.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  std::vector<Value> args{Value(0)};
  // Returns in this thread although the JS thread is still occupied, so the wait itself watches
  // the deadline.
  auto r = runner->Run(ctx, mine, kSleepScript, args);
  cancel();
  EXPECT_FALSE(sleeping.Done()) << "the queued call ended only with the script ahead of it";
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Code(r.err), kErrHandler);
  EXPECT_EQ(r.err.Text(), "timeout");
  // The sleeper is ended first, as the check that follows needs the one thread.
  const auto& slept = sleeping.End();
  ASSERT_TRUE(slept.err);
  EXPECT_EQ(slept.err.Text(), "context canceled");
  // The call that never ran left its engine as it was.
  auto after = Call(runner.get(), mine, kSleepScript, {Value(1)});
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.value().value, Value(1));
}

// project_threads caps how many scripts of one project run together. With two threads and a cap of
// one, project a can have one call running and one waiting, and the second thread stays open to b.
TEST_F(JsrunTest, OneProjectsCallsLeaveThreadsForOthers) {
  Options o = TestOptions(std::chrono::seconds(60));
  o.engine.threads = 2;
  o.engine.project_threads = 1;
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  auto& runner = made.value();
  const std::string a = Project() + "/a", b = Project() + "/b";
  // The second text differs by a comment, so project a has two engines and its two calls are not
  // held back by a shared engine.
  const std::string scripts[] = {kSleepScript, std::string(kSleepScript) + " // second"};
  // Project a's two engines, one on each thread.
  for (const auto& script : scripts) ASSERT_FALSE(Call(runner.get(), a, script, {Value(0)}).err);
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (const auto& script : scripts) {
    sleepers.push_back(std::make_unique<Sleeper>(runner.get(), a, script));
    // Waits after each start, so the first sleeper is the one running and the second the one
    // waiting; the steps below rely on that order.
    ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() + runner->WaitingScripts() == sleepers.size(); }));
  }
  // a is at its share: its second call waits behind its first, and b's new engine and call take the other thread.
  EXPECT_EQ(runner->RunningScripts(), 1u);
  EXPECT_EQ(runner->WaitingScripts(), 1u);
  // The deadline turns a wrongly queued call into a failure after 30 seconds.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  std::vector<Value> args{Value(7)};
  auto r = runner->Run(ctx, b, kSleepScript, args);
  cancel();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value().value, Value(7));
  EXPECT_EQ(runner->WaitingScripts(), 1u);
  // a's waiting call runs once its first one has ended.
  EXPECT_EQ(sleepers[0]->End().err.Text(), "context canceled");
  // Ending the first call frees a's share, and the waiting one must then start without a new call
  // to set it off.
  ASSERT_TRUE(WaitFor([&] { return runner->WaitingScripts() == 0 && runner->RunningScripts() == 1; }));
  EXPECT_EQ(sleepers[1]->End().err.Text(), "context canceled");
}

struct RegexpCase {
  const char* name;
  Runner* (*runner)();
  int words;         // the subject's length in words
  bool caught;       // the handler catches what the match throws
  const char* want;  // the result as JSON, or the error's text
  bool fails;
};

// The subject has no digit, so the pattern cannot match and tries its repeats again from each
// position. The work grows roughly with the square of the length: 60000 words against 3000 is 20
// times the text and about 400 times the work. The short subjects must finish with null, the long
// ones be stopped after 300 milliseconds.
TEST_F(JsrunTest, BacktrackingRegexpRunsUntilItsTimeLimit) {
  // Matches that backtrack for far longer than the watchdog's tick, under the runners' memory limit.
  const RegexpCase cases[] = {
      {"under the memory limit", [] { return runner_; }, 3000, false, "null", false},
      {"caught under the memory limit", [] { return runner_; }, 3000, true, "null", false},
      {"past the time limit", [] { return short_runner_; }, 60000, false, "timeout", true},
      {"caught past the time limit", [] { return short_runner_; }, 60000, true, "timeout", true},
  };
  for (const auto& c : cases) {
    std::string match = "('word '.repeat(" + std::to_string(c.words) + ")).match(/(\\w+\\s)*\\d/)";
    // If the stop could be caught, the handler would return the exception as text and the call
    // would succeed; the long case expects the timeout all the same.
    if (c.caught) match = "(function() { try { return " + match + "; } catch (e) { return String(e); } })()";
    auto r = Call(c.runner(), Project(), "function handler() { return " + match + "; }");
    if (c.fails) {
      ASSERT_TRUE(r.err) << c.name << ": " << r.value().value.dump();
      EXPECT_EQ(Code(r.err), kErrHandler) << c.name;
      EXPECT_EQ(r.err.Text(), c.want) << c.name;
    } else {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.value().value, Value::parse(c.want)) << c.name;
    }
  }
}

// Engines that cost nothing to build, for what the runner does around them. A build whose caller has a deadline
// lasts until that deadline and then fails as a stopped library set-up does.
class FakeHost final : public EngineHost {
 public:
  // Ignores the script and counts its calls, so an answer of 1 means a new engine. The first
  // argument "die" makes it report a stop.
  class FakeEngine final : public Engine {
   public:
    Error Load(const Context&, CallLimits, std::string_view) override { return nullptr; }
    Result<ScriptValue> Call(const Context&, CallLimits, std::span<json::Value> args) override {
      // A fault marked as a stop by time tells the runner that this engine must not be used again.
      // The fake itself would go on answering, so dropping it is up to the runner.
      if (!args.empty() && args[0] == Value("die")) {
        return Result<ScriptValue>(
            Error(std::make_shared<Fault>(FaultKind::kThrown, "timeout", true, StopCause::kTime)));
      }
      ScriptValue v;
      v.value = ++calls_;
      return v;
    }
    Error SetGlobal(std::string_view, const json::Value&) override { return nullptr; }

   private:
    int calls_ = 0;  // the runner's entry lock orders the calls
  };

  Result<EnginePtr> NewEngine(const Context& ctx, CallLimits) override {
    // Counted on entry, so builds that fail later are included.
    builds_.fetch_add(1);
    if (ctx.Deadline()) {
      {
        // The lock covers just the flag and is released before the wait; otherwise SlowBuilding()
        // would block until the build had failed.
        std::lock_guard<std::mutex> g(mu_);
        slow_building_ = true;
      }
      // Local to this call and not notified by anyone: with a predicate that stays false, the wait
      // can end through the context alone.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> l(m);
      ctx.Wait(l, cv, [] { return false; });
      return Result<EnginePtr>(Error(std::make_shared<Fault>(FaultKind::kLibrary, "timeout", true, StopCause::kTime)));
    }
    return Result<EnginePtr>(EnginePtr(std::make_unique<FakeEngine>()));
  }
  // Tells a test that a build with a deadline has begun, so that it can make a second call in the
  // middle of it.
  bool SlowBuilding() {
    std::lock_guard<std::mutex> g(mu_);
    return slow_building_;
  }
  int Builds() const { return builds_.load(); }

 private:
  std::atomic<int> builds_{0};
  std::mutex mu_;
  bool slow_building_ = false;  // guarded by mu_
};

// Eight threads hammer one engine and one call in eight stops it. A stopped engine must be dropped
// even when other callers have already looked it up, and those callers must get a working one
// without seeing an error.
TEST(JsrunRunnerTest, StoppedEnginesNeverGoBackIntoTheCache) {
  auto owned = std::make_unique<FakeHost>();
  // The runner owns the host from the next line on. This pointer is for reading the counters and
  // is good while the runner lives.
  FakeHost* host = owned.get();
  Runner runner(TestOptions(std::chrono::seconds(60)), std::move(owned));
  const std::string script = "function handler(how) {}";
  constexpr int kThreads = 8, kRounds = 3000;
  std::atomic<int> failures{0}, stopped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // One call in eight stops its engine while the others look it up.
        bool die = (i + t) % kThreads == 0;
        // Adding `t` shifts the pattern by thread, so the threads do not all stop the engine in
        // the same round.
        std::vector<Value> args{Value(die ? "die" : "count")};
        auto r = runner.Run(Context::Background(), "race", script, args);
        if (die) {
          stopped.fetch_add(r.err && r.err.Text() == "timeout" ? 1 : 0);
        } else if (r.err) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread stops 3000 / 8 = 375 times, together 3000. At least as many builds must follow
  // from that: if a stopped engine went back into the cache and was stopped again, there would be
  // fewer builds than stops.
  EXPECT_EQ(stopped.load(), kThreads * kRounds / kThreads);
  // Every stop dropped its engine: each was built anew, and the one left serves.
  EXPECT_GE(host->Builds(), stopped.load());
  std::vector<Value> count{Value("count")};
  auto last = runner.Run(Context::Background(), "race", script, count);
  ASSERT_FALSE(last.err) << last.err.Text();
  // Thousands of rebuilds under one key leave a single entry.
  EXPECT_EQ(runner.CachedEngines(), 1u);
}

// Two callers meet at one build. It fails because of the first caller's deadline, which says
// nothing about the script, so the second caller must not inherit the timeout but start a build of
// its own. That one has no deadline, so the fake host finishes it at once.
TEST(JsrunRunnerTest, WaiterOfABuildThatRanOutOfItsCallersTimeBuildsAgain) {
  auto owned = std::make_unique<FakeHost>();
  FakeHost* host = owned.get();
  Runner runner(TestOptions(std::chrono::seconds(60)), std::move(owned));
  const std::string script = "function handler() {}";
  Result<ScriptValue> first;
  std::thread builder([&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    std::vector<Value> none;
    first = runner.Run(ctx, "p", script, none);
    cancel();
  });
  // Without this the second call might come first, build quickly and wait for nobody.
  ASSERT_TRUE(WaitFor([&] { return host->SlowBuilding(); }));
  // No deadline: this call waits for the first build, which its caller's deadline ends.
  std::vector<Value> none;
  auto second = runner.Run(Context::Background(), "p", script, none);
  // `first` is written by the builder thread and may be read after this.
  builder.join();
  ASSERT_TRUE(first.err);
  EXPECT_EQ(Code(first.err), kErrHandler);
  EXPECT_EQ(first.err.Text(), "timeout");
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.value().value, Value(1));
}

class JsrunStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart the directories of tests that run at the same
    // time.
    dir_ = std::filesystem::temp_directory_path() / ("jsrun_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "packages");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// A bundle that does not compile must fail Runner::New, with its path in the error, and not wait
// for the first script that uses it.
TEST_F(JsrunStartTest, CorruptedBundleStopsTheStart) {
  auto bundles = ReadBundles(DefaultFilesRoot());
  ASSERT_FALSE(bundles.err) << bundles.err.Text();
  for (auto& b : bundles.value()) {
    // Changed in place in the loaded list, so the files on disk stay as they are. Just one bundle
    // is damaged, so the error has to name that one.
    if (b.path == "packages/moment.js") b.text.insert(b.text.size() / 2, "\n}}} garbage (\n");
  }
  auto r = Runner::New(Options{}, bundles.value());
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("compile packages/moment.js err,SyntaxError"));
}

TEST_F(JsrunStartTest, MissingBundleStopsTheStart) {
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before the runner reads the directory.
  std::ofstream(dir_ / "packages" / "buffer.js") << "var Buffer = {};";
  Options o;
  o.files_root = dir_.string();
  auto r = Runner::New(o);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::StartsWith("read packages/lodash.js err,"));
}

// ---- what a script may cost the host ----

Result<ScriptValue> RunOn(Runner* r, const std::string& project, const std::string& script,
                          std::vector<Value> args = {}) {
  return r->Run(Context::Background(), project, script, args);
}

// A field of /proc/self/status, in KiB.
int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon completes the field name, so a longer name with the same beginning does not match.
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line)) {
    // stoll skips the blanks before the number and stops at the unit behind it, as in "VmRSS:
    // 1234 kB".
    if (line.rfind(want, 0) == 0) return std::stoll(line.substr(want.size()));
  }
  return -1;
}
// Starts the peak RSS afresh from the RSS now.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct LargeResultCase {
  const char* name;
  const char* script;
  // What the host may grow by, in limits: a long text is refused by its length alone, while many short ones are
  // written by the engine's JSON writer up to the limit (its buffer grows by doubling) before it is refused.
  int limits;
};

// A script can describe a huge text cheaply, so the host must refuse it before copying it. Each
// case measures how far the resident memory rose at its peak, not just the error. The texts are
// hidden in different places: at the top, in objects and lists, behind toJSON, in a wrapper and in
// the string conversion.
TEST_F(JsrunTest, ResultsPastTheLimitFailWithoutTheHostCopyingThem) {
  constexpr size_t kLimit = size_t{16} << 20;
  // Two cases are too large just as a whole: 5 million control characters fit as they are but need
  // six characters each as JSON escapes, 30 million in all, and 20000 texts of 1000 make 20
  // million against a limit of 16777216.
  const LargeResultCase cases[] = {
      {"a text of 10^9 characters", "function handler() { return 'y'.repeat(1e9); }", 1},
      {"a text of 10^8 characters in an object", "function handler() { return {a: 1, b: 'y'.repeat(1e8)}; }", 1},
      {"in an array", "function handler() { return [1, ['y'.repeat(1e8)]]; }", 1},
      {"behind toJSON", "function handler() { return {toJSON() { return 'y'.repeat(1e8); }}; }", 1},
      {"a wrapped text", "function handler() { return {a: new String('y'.repeat(1e8))}; }", 1},
      {"a text of escapes", "function handler() { return {a: '\\u0001'.repeat(5e6)}; }", 1},
      {"as its text", "function handler() { return {toString() { return 'y'.repeat(1e8); }}; }", 1},
      {"many short texts", "function handler() { return Array(20000).fill('y'.repeat(1000)); }", 3},
  };
  // Every JS thread started before the first measure: a thread's start is not the result's memory.
  for (size_t i = 0; i < TestOptions(std::chrono::seconds(60)).engine.threads; ++i) {
    ASSERT_FALSE(Call(runner_, Project() + "/warm" + std::to_string(i), "function handler() { return 1; }").err);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: note the current size, restart the peak from it, run, then read the peak.
    // A peak left by an earlier test would otherwise count against this case.
    const int64_t before = StatusKiB("VmRSS");
    ResetPeakRss();
    auto r = Call(c.script);
    const int64_t peak = StatusKiB("VmHWM");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(Code(r.err), kErrHandler);
    EXPECT_EQ(r.err.Text(), "result too large: more than 16777216 bytes");
    EXPECT_LT((peak - before) * 1024, static_cast<int64_t>(kLimit) * c.limits) << "the host grew by the result";
  }
  // Just under the limit still goes through, and the engine stays usable.
  auto fits = Call("function handler(n) { return n ? 'y'.repeat(n) : 1; }", {Value(kLimit - 16)});
  ASSERT_FALSE(fits.err) << fits.err.Text();
  // 16777200 characters, 16 below the limit, come back whole.
  EXPECT_EQ(fits.value().value.get_ref<const std::string&>().size(), kLimit - 16);
}

// `expression` is JavaScript source, so its backslashes are doubled in the C++ literals and the
// escapes are read by the engine.
struct TextCase {
  const char* name;
  const char* expression;
  std::string want;
};

// A text takes one way out when it is the result itself and another, through JSON, when it sits in
// an object or list. Both must give the same UTF-8, with half a surrogate pair replaced by U+FFFD.
TEST_F(JsrunTest, TextsConvertWholeAtTheTopAndInsideObjects) {
  // The NUL case gives its length, as a plain literal would end at the zero. The split literals
  // keep the letter b from being read as part of the hexadecimal escape before it.
  const TextCase cases[] = {
      {"NUL", "'a\\u0000b'", std::string("a\0b", 3)},
      {"lone high surrogate", "'a\\ud800b'", "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", "'\\udc00'", "\xEF\xBF\xBD"},
      {"high surrogate at the end", "'x\\ud83d'", "x\xEF\xBF\xBD"},
      {"pair", "'\\ud83d\\ude00'", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", "'\\\\ud800'", "\\ud800"},
      {"control and quote", "'\\n\"\\u0001'", "\n\"\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto top = Call(std::string("function handler() { return ") + c.expression + "; }");
    ASSERT_FALSE(top.err) << top.err.Text();
    EXPECT_EQ(top.value().value, Value(c.want));
    EXPECT_EQ(top.value().text, c.want);
    // The same expression as a field and as a list element. An escaped backslash before "ud800" is
    // the hard case: in JSON it must stay six plain characters and not be taken for a surrogate.
    auto inner = Call(std::string("function handler() { return {v: ") + c.expression + ", l: [" + c.expression +
                      "]}; }");
    ASSERT_FALSE(inner.err) << inner.err.Text();
    EXPECT_EQ(inner.value().value, Value({{"v", c.want}, {"l", Value::array({c.want})}}));
  }
}

// Error texts are shortened to a few thousand bytes, keeping the beginning, the full length and
// the place of the throw.
TEST_F(JsrunTest, LongErrorTextsAreCut) {
  auto r = Call("function handler() { throw new Error('E'.repeat(50 * 1024 * 1024)); }");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Code(r.err), kErrHandler);
  const std::string text = r.err.Text();
  EXPECT_LT(text.size(), 5000u);
  // The length in the message counts the whole text: 50 * 1024 * 1024 = 52428800 letters and the 7
  // characters of "Error: " make 52428807.
  EXPECT_EQ(text.rfind("Error: EEEE", 0), 0u);
  EXPECT_TRUE(text.find("…(cut, 52428807 characters) at <eval>:1:") != std::string::npos) << text.substr(4000);
  // A short one is as it was.
  auto short_text = Call("function handler() { throw new Error('short'); }");
  ASSERT_TRUE(short_text.err);
  EXPECT_EQ(short_text.err.Text(), "Error: short at <eval>:1:29");
  // A thrown text of a billion characters is cut without being flattened.
  auto huge = Call("function handler() { throw 'y'.repeat(1e9); }");
  ASSERT_TRUE(huge.err);
  EXPECT_LT(huge.err.Text().size(), 5000u);
}

// Captures what the process writes to standard error while fn runs, through a file.
std::string CaptureStandardError(const std::function<void()>& fn) {
  // Works on the file descriptor, so it catches whatever the process writes to standard error. A
  // file takes any amount, where a pipe would block the writer once full.
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[65536];
  // Reads by count and not by line, so NUL bytes and very long lines arrive unchanged.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// Output is limited both in lines and in bytes, and whichever runs out first silences the rest of
// the call. A single line at the end tells how much was dropped; a script within the budget gets
// no such line.
TEST(JsrunConsoleTest, AFloodWritesAtMostTheBudgetAndOneLineSayingSo) {
  Options o = TestOptions(std::chrono::seconds(60));
  o.engine.console_lines = 5;
  o.engine.console_bytes = 1000;
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  struct Case {
    const char* name;
    const char* script;
    size_t lines;  // written, the last one telling what was dropped
  };
  // 100000 lines give 5 and the notice, so 6. The long line alone uses up the 1000 bytes, so what
  // is kept of it and the notice make 2. The last case writes its own two lines.
  const Case cases[] = {
      {"many lines", "function handler() { for (let i = 0; i < 100000; i++) console.log('line ' + i); }", 6},
      {"one long line", "function handler() { console.log('x'.repeat(1e8)); console.log('after'); }", 2},
      {"within the budget", "function handler() { console.log('a'); console.error('b'); }", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ScriptValue> r;
    std::string out = CaptureStandardError([&] { r = RunOn(made.value().get(), Project(), c.script); });
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines) << out.substr(0, 2000);
    // The byte budget plus 80 bytes for each of at most 6 lines, which leaves room for the dates
    // and the notice.
    EXPECT_LT(out.size(), 1000u + 6 * 80);
  }
  // The same script again on the same runner: once more 100000 - 5 = 99995 lines are dropped, so
  // the budget starts afresh with each call.
  std::string out = CaptureStandardError([&] { (void)RunOn(made.value().get(), Project(), cases[0].script); });
  EXPECT_THAT(out, ::testing::HasSubstr(" console: 99995 more lines dropped"));
}

// An engine lives on one thread, but its calls must not wait there for another project's long
// script while a second thread is idle. The engine has to be served elsewhere with its state
// intact, which the counter proves.
TEST(JsrunPlacementTest, AnotherProjectsCallOnTheThreadOfALongScriptEndsInTime) {
  Options o = TestOptions(std::chrono::seconds(60));
  o.engine.threads = 2;
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  Runner* runner = made.value().get();
  const std::string a = "placement/a", b = "placement/b", c = "placement/c";
  const std::string counter = "function handler(ms) { apilib.SleepMill(ms); _state.n = (_state.n || 0) + 1; "
                              "return _state.n; }";
  // c holds one thread while a's and b's engines are built: both go to the other one.
  ASSERT_FALSE(RunOn(runner, c, counter, {Value(0)}).err);
  {
    // Leaving the block cancels this sleeper; the wait after it makes sure that its thread is free
    // again.
    Sleeper holding(runner, c, counter);
    ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() == 1; }));
    ASSERT_FALSE(RunOn(runner, a, counter, {Value(0)}).err);
    auto first = RunOn(runner, b, counter, {Value(0)});
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.value().value, Value(1));
  }
  ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() == 0; }));
  // a's long script takes the thread that b's engine lives on, while the other thread is idle.
  Sleeper sleeping(runner, a, counter);
  ASSERT_TRUE(WaitFor([&] { return runner->RunningScripts() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Five seconds against a's sleep of 50: b's call cannot succeed by waiting for a to finish.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::vector<Value> args{Value(0)};
  auto r = runner->Run(ctx, b, counter, args);
  cancel();
  EXPECT_FALSE(sleeping.Done()) << "b's call ended only with a's script";
  ASSERT_FALSE(r.err) << r.err.Text();
  // The first call counted 1. A rebuilt engine would answer 1 again, so 2 means that the old one
  // was used.
  EXPECT_EQ(r.value().value, Value(2)) << "b's _state went along";
  // And it stays where it went.
  auto again = RunOn(runner, b, counter, {Value(0)});
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.value().value, Value(3));
}

// When the cache is full, the place for a new engine comes from the project that holds the most,
// so a busy project cannot push out a small one. Four places are filled by one project and then
// claimed by another.
TEST(JsrunBoundsTest, TheProjectHoldingTheMostGivesUpItsLeastRecentlyUsedEngine) {
  Options o = TestOptions(std::chrono::seconds(60));
  o.max_engines = 4;
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  Runner* runner = made.value().get();
  // Each text is an engine; its counter says whether the engine was kept (2) or built again (1).
  auto script = [](int i) {
    // The number in the trailing comment makes each text an engine of its own.
    return "function handler() { _state.n = (_state.n || 0) + 1; return _state.n; } // " + std::to_string(i);
  };
  auto count = [&](const std::string& project, int i) {
    auto r = RunOn(runner, project, script(i));
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.err ? Value() : r.value().value;
  };
  // A project alone takes the whole bound.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count("bounds/big", i), Value(1));
  EXPECT_EQ(runner->CachedEngines(), 4u);
  // Another project's engines take the places of big's least recently used ones.
  EXPECT_EQ(count("bounds/small", 0), Value(1));
  // big has now given up its engines 0 and 1, and each project holds two.
  EXPECT_EQ(count("bounds/small", 1), Value(1));
  EXPECT_EQ(runner->CachedEngines(), 4u);
  // These four calls answer 2, which shows which engines were kept. They also renew the order of
  // use: big 3 is now the oldest and small 1 the newest.
  EXPECT_EQ(count("bounds/big", 3), Value(2));
  EXPECT_EQ(count("bounds/big", 2), Value(2));
  EXPECT_EQ(count("bounds/small", 0), Value(2));
  EXPECT_EQ(count("bounds/small", 1), Value(2));
  // big's oldest went; a third engine of small's then comes out of small's own, as the two are even.
  EXPECT_EQ(count("bounds/big", 0), Value(1));
  // The most recently used engine has survived the latest replacement: this is its third call on
  // the same counter.
  EXPECT_EQ(count("bounds/small", 1), Value(3));
}

// The engines' memory, counted as the runner's own: what the process holds beyond it before they were made.
TEST(JsrunExpiryTest, EnginesLeftUnusedGiveTheirMemoryBackAfterTheExpiry) {
  constexpr int kEngines = 2000;
  Options o = TestOptions(std::chrono::seconds(60));
  o.engine.threads = 8;
  // With both bounds at zero nothing is pushed out: the count further down expects each engine
  // made to be still cached.
  o.max_engines = 0;
  o.max_engine_bytes = 0;
  o.expiry = std::chrono::minutes(5);
  // The sweep runs in real time while the expiry follows the movable clock, so soon after the
  // clock is advanced the engines must go without any further call.
  o.sweep = std::chrono::milliseconds(100);
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  Runner* runner = made.value().get();
  // One engine a thread: every JS thread has started (they stay), so what they hold is not counted as the engines'.
  for (size_t i = 0; i < o.engine.threads; ++i) {
    ASSERT_FALSE(RunOn(runner, "expiry/warm" + std::to_string(i), "function handler() { return 1; }").err);
  }
  const int64_t before = StatusKiB("VmRSS");
  {
    std::vector<std::thread> callers;
    std::atomic<int> next{0}, failed{0};
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        // Each number is handed out once, so the eight callers build 2000 different projects
        // between them and stop when the numbers run out.
        for (int i; (i = next.fetch_add(1)) < kEngines;) {
          std::vector<Value> none;
          if (runner->Run(Context::Background(), "expiry/" + std::to_string(i), "function handler() { return 1; }",
                          none).err) {
            failed.fetch_add(1);
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(failed.load(), 0);
  }
  const int64_t made_kib = StatusKiB("VmRSS") - before;
  // 2000 engines and the 8 warm-up ones.
  EXPECT_EQ(runner->CachedEngines(), static_cast<size_t>(kEngines) + o.engine.threads);
  Advance(std::chrono::minutes(6));
  ASSERT_TRUE(WaitFor([&] { return runner->CachedEngines() == 0; }));
  // The zones go at the collection that follows their engines' drop, on each thread.
  int64_t left_kib = 0;
  // The result is not used: `left_kib` keeps the last measure and the assertion below judges it,
  // so a failure prints the real figure. The target is 300 * 1000 * 2000 / 10 = 60 million bytes.
  WaitFor([&] {
    left_kib = StatusKiB("VmRSS") - before;
    return left_kib * 1024 < int64_t{300} * 1000 * kEngines / 10;
  });
  std::printf("engines: %d, made: %lld KiB, after the expiry: %lld KiB\n", kEngines,
              static_cast<long long>(made_kib), static_cast<long long>(left_kib));
  // A guard for the test itself: 1 GiB over 2000 engines is about 537 kB each. Had they taken next
  // to nothing, the small remainder would say nothing about memory given back.
  EXPECT_GT(made_kib * 1024, int64_t{1} << 30) << "the engines cost less than thought: the check proves nothing";
  EXPECT_LT(left_kib * 1024, int64_t{300} * 1000 * kEngines / 10) << "less than a tenth of 0.3 MB per engine";
}

// The process's threads whose names start with `prefix` (and then a digit, with `numbered`).
size_t ThreadsNamed(const std::string& prefix, bool numbered = false) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (!std::getline(in, name) || !name.starts_with(prefix)) continue;
    // Asks for a digit right after the prefix, so "js-" counts the numbered JS threads but neither
    // "js-watchdog" nor "js-helper". The cast is needed because isdigit is undefined for negative
    // values.
    if (numbered &&
        (name.size() == prefix.size() || std::isdigit(static_cast<unsigned char>(name[prefix.size()])) == 0)) {
      continue;
    }
    ++n;
  }
  return n;
}

// JS threads are started on demand: one at the start, then one for each new engine until the bound
// of three. Counts are differences from the threads that existed before this runner.
TEST(JsThreads, StartAsScriptsNeedThemUpToTheBound) {
  Options o = TestOptions(std::chrono::seconds(60));
  o.engine.threads = 3;
  const size_t threads = ThreadsNamed("js-", true);
  const size_t watchdogs = ThreadsNamed("js-watchdog");
  auto made = Runner::New(o);
  ASSERT_FALSE(made.err) << made.err.Text();
  auto& runner = made.value();
  // The first thread compiles the libraries at the start; no watchdog before a script runs.
  EXPECT_EQ(ThreadsNamed("js-", true) - threads, 1u);
  EXPECT_EQ(ThreadsNamed("js-watchdog") - watchdogs, 0u);
  // Each new engine goes to a thread of its own while the bound allows, as every thread started holds one.
  for (size_t scripts = 1; scripts <= 5; ++scripts) {
    // The number in the project and the text makes each round a new engine. The thread counts must
    // run 1, 2, 3, 3, 3: the first script uses the thread that compiled the libraries, and the
    // last two share.
    std::vector<Value> none;
    auto r = runner->Run(Context::Background(), "threads/" + std::to_string(scripts),
                         "function handler() { return " + std::to_string(scripts) + "; }", none);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(ThreadsNamed("js-", true) - threads, std::min<size_t>(scripts, 3)) << scripts << " scripts";
  }
  // One watchdog serves all three JS threads, and it has appeared since the first script ran.
  EXPECT_EQ(ThreadsNamed("js-watchdog") - watchdogs, 1u);
  // SpiderMonkey's background work runs on the bounded pool, never on threads of its own per core.
  EXPECT_EQ(ThreadsNamed("JS Helper"), 0u);
  // An upper bound and not an exact count, as these helpers too may start just when there is work
  // for them.
  EXPECT_LE(ThreadsNamed("js-helper"), exec::kMaxJsHelperThreads);
}

}  // namespace
}  // namespace dms::jsrun
