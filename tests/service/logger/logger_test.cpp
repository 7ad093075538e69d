/*
 * Checks the logger by what it writes: text captured from standard error or standard output, or
 * lines read back from files in a temporary directory. The logger's settings are shared by the
 * whole process, so a call such as Infof goes wherever the latest successful NewLogger sent it.
 * Tests therefore configure first, log second and read last, with a Flush or a change of output in
 * between when the output is buffered. The fixture puts back standard error at level 4 after each
 * test, and the check of the unconfigured logger runs in a process of its own.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"

namespace dms::logger {
namespace {

namespace fs = std::filesystem;

// An unset TZ, or text other than exactly "UTC", counts as Shanghai when a test picks its expected
// zone.
bool inUtc() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string(tz) == "UTC";
}

// The final newline adds no empty element, so the size is the number of lines written: "a\nb\n"
// gives two and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Log stderrAt(int64_t level, std::string format = "") {
  Log cfg;
  cfg.Level = level;
  cfg.Format = std::move(format);
  cfg.Output = "stderr";
  return cfg;
}

// ASSERT_FALSE returns from this helper only. After a failure the calling test is marked failed
// but still runs on with the earlier settings.
void configure(const Log& cfg) {
  auto [log, err] = NewLogger(cfg);
  ASSERT_FALSE(err) << err.Text();
}

// Runs `fn` and returns what reached standard error.
template <class F>
std::string capture(F fn) {
  ::testing::internal::CaptureStderr();
  // Nothing flushes standard error here, so callers rely on the lines being out when `fn` returns.
  // gtest allows one capture of a stream at a time, so `fn` must not capture standard error
  // itself.
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// What the logger does before any NewLogger; empty when it is right.
std::string defaultLoggerFault() {
  // Faults come back as text because this runs in a death test's child, where a failed EXPECT
  // would not be counted by the parent process.
  if (GetLevel() != 4) return "level " + std::to_string(GetLevel()) + "\n";
  std::string out = capture([] {
    Infof("启动 %d", 1);
    Debugf("hidden");
    Errorln("e", 2);
  });
  auto got = lines(out);
  // The size is tested first, so got[0] and got[1] are read only when both exist. Two lines from
  // three calls also shows that the debug one was held back.
  if (got.size() != 2u || got[0].find("level=info msg=\"启动 1\"") == std::string::npos ||
      got[1].find("level=error msg=\"e 2\"") == std::string::npos) {
    return "written:\n" + out;
  }
  return {};
}

// Checked in a fresh process, which no other test has configured, so the test holds in any order.
TEST(LoggerDefault, InfoAndAboveAsTextOnStandardError) {
  // The threadsafe style starts the test binary again for the child. The fast style would fork
  // this process and inherit whatever logger an earlier test had configured.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees only the exit code and the child's standard error. The empty pattern accepts
  // any output, so the code decides, and the fault text is there to be shown when it is 1.
  EXPECT_EXIT(
      {
        const std::string fault = defaultLoggerFault();
        std::fputs(fault.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetVersion("v4.0.5"); }
  // Also takes the output off any file a test has opened, so that the next test does not log into
  // a directory already removed.
  void TearDown() override { configure(stderrAt(4)); }

  // Time texts are expected in UTC or in Shanghai.
  ::dms::testing::ScopedTimeZone zone_{::dms::testing::UtcOrShanghai()};
};

TEST_F(LoggerTest, LevelGating) {
  // The position in this list is the level's number, from 0 for panic to 6 for trace.
  const std::vector<std::string> names = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int64_t level : {-1, 0, 1, 2, 3, 4, 5, 6, 9}) {
    configure(stderrAt(level));
    EXPECT_EQ(GetLevel(), level);  // stored as given, even outside 0..6
    // Panicf and Fatalf must come back to the caller: if either ended the process or threw, the
    // calls after it would not be reached.
    auto got = lines(capture([] {
      Panicf("m");
      Fatalf("m");
      Errorf("m");
      Warnf("m");
      Infof("m");
      Debugf("m");
      Traceln("m");
    }));
    std::vector<std::string> want;
    // An entry is expected when its number is not above the configured level. Level 2 gives panic,
    // fatal and error, -1 gives nothing, and 9 stops at the seven names there are.
    for (int64_t i = 0; i < 7 && i <= level; ++i) want.push_back(names[i]);
    std::vector<std::string> seen;
    for (const auto& l : got) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, std::regex(" level=([a-z]+) "))) << l;
      seen.push_back(m[1]);
    }
    EXPECT_EQ(seen, want) << "level " << level;
  }

  // No Log section at all: only panic entries once configured; WithContext entries are gated the same way.
  configure(Log{});
  auto got = lines(capture([] {
    WithContext().Errorf("no");
    WithContext().Panicf("yes");
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("level=panic msg=yes"), std::string::npos) << got[0];
}

TEST_F(LoggerTest, TextLineShape) {
  configure(stderrAt(6));
  Context ctx = Context::Background()
                    .WithValue(std::string(Context::kTraceIdKey), std::string("trace-id-1-a-2"))
                    .WithValue(std::string(Context::kTagKey), std::string("__main__"));
  // The trace id was added before the tag, but the line has tag, trace_id, version: fields are
  // written sorted by key.
  auto got = lines(capture([&] { WithContext(ctx).Infof("服务启动，运行模式：%s，进程号：%d", "debug", 42); }));
  ASSERT_EQ(got.size(), 1u);
  // The plus sign is escaped because this text becomes part of a regular expression.
  const std::string zone = inUtc() ? "Z" : "\\+08:00";
  // regex_match must cover the whole line, so an extra field or stray text fails too. The time is
  // quoted because a colon is not among the bare characters.
  EXPECT_TRUE(std::regex_match(got[0], std::regex("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d" + zone +
                                                  "\" level=info msg=\"服务启动，运行模式：debug，进程号：42\" "
                                                  "tag=__main__ trace_id=trace-id-1-a-2 version=v4.0.5")))
      << got[0];

  // Values are bare when they only hold letters, digits and -._/@^+ ; quoted and escaped otherwise.
  struct Case {
    std::string value, written;
  };
  // The NUL case gives its length, 4, since a plain C string would end at the NUL. An empty value
  // is written as a pair of quotes, not as nothing.
  const std::vector<Case> cases = {
      {"a-b_c.d/e@f^g+h", "a-b_c.d/e@f^g+h"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) {
    auto out = capture([&] { Entry(Fields{{"k", c.value}}).Infof("m"); });
    auto l = lines(out);
    ASSERT_EQ(l.size(), 1u) << out;
    // An Entry made directly has no version field, unlike one from WithContext, so the field under
    // test ends the line.
    EXPECT_TRUE(l[0].ends_with(" msg=m k=" + c.written)) << l[0];
  }
}

TEST_F(LoggerTest, JsonLineShape) {
  configure(stderrAt(6, "json"));
  // Holds a backslash followed by the letter n and then a real newline, which must stay distinct
  // after escaping. The space after \xff matters: without it the "e" of "end" would be read as
  // another hex digit.
  const std::string odd = std::string("q\"b\\n\nc\x01 \xff end");
  auto out = capture([&] {
    // Two clashes in one entry: "alpha" is given twice and the later value is kept, and "msg"
    // collides with the message's own key, so it is written as "fields.msg".
    Entry(Fields{{"zeta", "1"}, {"alpha", odd}, {"msg", "shadow"}, {"alpha", "last wins"}}).Warnf("中文 %s", "ok");
    Debugf("plain");
  });
  auto got = lines(out);
  ASSERT_EQ(got.size(), 2u) << out;
  // ordered_json keeps the keys as they stand in the line. Plain json would sort them and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(got[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "alpha", "fields.msg", "zeta"}));
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["msg"], "中文 ok");
  EXPECT_EQ(j["alpha"], "last wins");
  EXPECT_EQ(j["fields.msg"], "shadow");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)")));

  // Control characters escaped, invalid UTF-8 replaced, so the line parses and the text survives.
  out = capture([&] { Entry(Fields{{"v", odd}}).Errorf("m"); });
  auto v = nlohmann::ordered_json::parse(lines(out).at(0));
  // The one invalid byte, 0xFF, comes back as U+FFFD, which is EF BF BD in UTF-8, while 0x01
  // survives the round trip unchanged.
  EXPECT_EQ(v["v"], "q\"b\\n\nc\x01 \xEF\xBF\xBD end");
  EXPECT_EQ(nlohmann::ordered_json::parse(got[1])["msg"], "plain");

  // Any other format text is the text form.
  configure(stderrAt(6, "JSON"));
  EXPECT_TRUE(capture([] { Infof("x"); }).starts_with("time="));
}

TEST_F(LoggerTest, WithContextFields) {
  const Context bg = Context::Background();
  auto key = [](std::string_view k) { return std::string(k); };
  struct Case {
    const char* name;
    Context ctx;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"empty context", bg, {{"version", "v4.0.5"}}},
      {"trace id and tag",
       bg.WithValue(key(Context::kTraceIdKey), std::string("t1"))
           .WithValue(key(Context::kTagKey), std::string("__main__")),
       {{"version", "v4.0.5"}, {"trace_id", "t1"}, {"tag", "__main__"}}},
      {"user id",
       bg.WithValue(key(Context::kUserIdKey), std::string("u1")),
       {{"version", "v4.0.5"}, {"user_id", "u1"}}},
      {"empty and non-text values are left out",
       bg.WithValue(key(Context::kTraceIdKey), std::string()).WithValue(key(Context::kTagKey), 7),
       {{"version", "v4.0.5"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(WithContext(c.ctx).fields(), c.want) << c.name;

  Error cause = errors::New("数据库连接失败");
  // The context holds an Error here, not text, and its FullText becomes the field. The stack
  // follows version although it sorts before it, so sorting happens only when the line is written.
  Fields f = WithContext(bg.WithValue(key(Context::kStackKey), cause)).fields();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].first, "stack");
  EXPECT_EQ(f[1].second, cause.FullText());
  EXPECT_TRUE(f[1].second.starts_with("数据库连接失败"));

  // A multi-line stack still makes one line.
  configure(stderrAt(4));
  auto out = capture([&] { WithContext(bg.WithValue(key(Context::kStackKey), cause)).Errorf("failed"); });
  EXPECT_EQ(lines(out).size(), 1u) << out;
  EXPECT_NE(out.find("stack=\"数据库连接失败"), std::string::npos) << out;

  // Looking up what the context does not hold gives an empty id and an unset error.
  EXPECT_EQ(FromTraceIDContext(bg), "");
  EXPECT_FALSE(FromStackContext(bg));
}

TEST_F(LoggerTest, Outputs) {
  // "file" without a file name and unknown outputs leave the output where it was.
  for (const char* output : {"file", "syslog", ""}) {
    Log cfg = stderrAt(4);
    cfg.Output = output;
    // None of these outputs is refused: configure fails the test if NewLogger returns an error.
    configure(cfg);
    EXPECT_NE(capture([] { Infof("still here"); }).find("still here"), std::string::npos) << output;
  }

  // The output can be chosen before the capture starts, because gtest redirects the descriptor
  // itself.
  Log cfg = stderrAt(4);
  cfg.Output = "stdout";
  configure(cfg);
  ::testing::internal::CaptureStdout();
  // Standard output is written in batches, like a file.
  std::string err = capture([] {
    // The flush has to come before the captured text is fetched, or the line could still be in the
    // buffer.
    Infof("to stdout");
    Flush();
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("msg=\"to stdout\""), std::string::npos) << out;
}

TEST_F(LoggerTest, FileOutputAndRefusedRotation) {
  fs::path dir = fs::temp_directory_path() / ("logger_file_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Log cfg = stderrAt(4);
  cfg.Output = "file";
  cfg.OutputFile = (dir / "driver.log").string();
  cfg.RotationCount = 5;
  configure(cfg);
  Infof("first");
  WithContext().Warnf("second");
  Flush();  // neither line is waited for

  // Asserted first because read_symlink throws when the path is not a link. The target is a bare
  // file name with a twelve-digit stamp, not a full path.
  ASSERT_TRUE(fs::is_symlink(cfg.OutputFile));
  EXPECT_TRUE(std::regex_match(fs::read_symlink(cfg.OutputFile).string(), std::regex("driver\\.log\\.\\d{12}")));
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The link leads to one of the files in this directory, so reading it as well would count
    // those lines twice.
    if (fs::is_symlink(e.symlink_status())) continue;
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(all.find("msg=first"), std::string::npos) << all;
  EXPECT_NE(all.find("level=warning msg=second version=v4.0.5"), std::string::npos) << all;

  // Setting both limits makes NewLogger return the error together with an empty logger.
  cfg.MaxAge = 60;  // with RotationCount 5
  cfg.Level = 6;
  auto [log, err] = NewLogger(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_FALSE(log);
  // The first configuration's file may still be open. POSIX allows an open file to be removed, and
  // TearDown then moves the output away.
  fs::remove_all(dir);
}

TEST_F(LoggerTest, ConcurrentEntriesAreWrittenWhole) {
  fs::path dir = fs::temp_directory_path() / ("logger_conc_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Log cfg = stderrAt(4, "json");
  cfg.Output = "file";
  cfg.OutputFile = (dir / "c.log").string();
  configure(cfg);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it while the threads run. The payload is shared by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) WithContext().Infof("%d %d %s", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  // No Flush is called, so changing the output must itself write out what the file's buffer still
  // holds before the files are read.
  configure(stderrAt(4));

  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (fs::is_symlink(e.symlink_status())) continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l); ++count) {
      // With exceptions off, a cut or mixed line gives a discarded value, which the next check
      // reports with the start of the line.
      auto j = nlohmann::json::parse(l, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << l.substr(0, 80);
      // Each message is "thread index payload", so the ending shows that none of the 3000
      // characters at its tail were lost.
      EXPECT_TRUE(j["msg"].get<std::string>().ends_with(payload));
    }
  }
  // Eight threads with 200 entries each make 1600 lines, summed over all files in case the run
  // crosses into a new period.
  EXPECT_EQ(count, 8u * 200u);
  fs::remove_all(dir);
}

TEST_F(LoggerTest, FormsThatDoNotFitTheirArgumentsDoNotThrow) {
  configure(stderrAt(4));
  std::string out = capture([] {
    // A text argument for %d keeps the form as it was and adds a note, so the entry is still
    // logged.
    Infof("%d items", "many");
    Infoln("a", 1, 2.5);
    Infof("100%% done");
  });
  auto got = lines(out);
  ASSERT_EQ(got.size(), 3u) << out;
  EXPECT_NE(got[0].find("msg=\"%d items (bad format"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("msg=\"a 1 2.5\""), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("msg=\"100% done\""), std::string::npos) << got[2];
}

TEST(LogSection, HooksAndConfigurationKeys) {
  struct Case {
    std::string name;
    bool orm, mongo;
  };
  const std::vector<Case> cases = {
      {"sqlstore", true, false}, {"mongo", false, true}, {"", false, false}, {"SQLSTORE", false, false}};
  for (const Case& c : cases) {
    // The name is compared exactly, case included: "SQLSTORE" is neither kind.
    const LogHook hook(c.name);
    EXPECT_EQ(hook.IsOrm(), c.orm) << c.name;
    EXPECT_EQ(hook.IsMongo(), c.mongo) << c.name;
  }
  std::vector<std::string> keys;
  json::ForEachField<Log>([&](const auto& d) { keys.emplace_back(d.key); });
  // placeholder
  EXPECT_EQ(keys, (std::vector<std::string>{"Level", "Format", "Output", "OutputFile", "MaxAge", "RotationTime",
                                            "RotationSize", "RotationCount", "EnableHook", "HookLevels", "Hook",
                                            "HookMaxThread", "HookMaxBuffer"}));
}

}  // namespace
}  // namespace dms::logger
