// Buffered output: what must be on disk without an explicit flush, and what a stop leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/logger/logger.h"
#include "service/logger/rotate.h"
#include "tests/support/wait.h"

namespace dms::logger {
namespace {

namespace fs = std::filesystem;

fs::path freshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

// Everything in the directory's regular files, in name order.
std::string readAll(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (fs::is_symlink(e.symlink_status())) continue;
    std::ifstream in(e.path());
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string all;
  for (const auto& [name, text] : files) all += text;
  return all;
}

Log fileAt(const fs::path& dir) {
  Log cfg;
  cfg.Level = 4;
  cfg.Output = "file";
  cfg.OutputFile = (dir / "driver.log").string();
  cfg.RotationCount = 3;
  return cfg;
}

void toStderr() {
  Log cfg;
  cfg.Level = 4;
  cfg.Output = "stderr";
  auto [log, err] = NewLogger(cfg);
  ASSERT_FALSE(err) << err.Text();
}

TEST(BufferedLogger, PanicAndFatalAreOnDiskWhenTheCallReturns) {
  const fs::path dir = freshDir("logger_buf_fatal");
  auto [log, err] = NewLogger(fileAt(dir));
  ASSERT_FALSE(err) << err.Text();
  Infof("before");
  Fatalf("broken %d", 1);
  std::string all = readAll(dir);
  EXPECT_NE(all.find("msg=before"), std::string::npos) << all;  // written ahead of it, in order
  EXPECT_NE(all.find("level=fatal msg=\"broken 1\""), std::string::npos) << all;
  EXPECT_LT(all.find("msg=before"), all.find("broken 1"));

  WithContext().Panicf("gone");
  EXPECT_NE(readAll(dir).find("level=panic msg=gone version="), std::string::npos);
  toStderr();
  fs::remove_all(dir);
}

// Warnings and errors are not waited for, but reach the file with what came before them without any flush, long
// before the flush period of ordinary lines.
TEST(BufferedLogger, ErrorsAndWarningsReachTheFileWithoutAFlush) {
  const fs::path dir = freshDir("logger_buf_err");
  Log cfg = fileAt(dir);
  auto [log, err] = NewLogger(cfg);
  ASSERT_FALSE(err) << err.Text();
  for (int round = 0; round < 3; ++round) {
    Infof("before %d", round);
    Errorf("broken %d", round);
    WithContext().Warnf("careful %d", round);
    const std::string want = fmt::format("level=warning msg=\"careful {}\" version=", round);
    ASSERT_TRUE(testing::WaitFor([&] { return readAll(dir).find(want) != std::string::npos; })) << round;
    const std::string all = readAll(dir);
    const size_t before = all.find(fmt::format("msg=\"before {}\"", round));
    const size_t broken = all.find(fmt::format("level=error msg=\"broken {}\"", round));
    ASSERT_NE(before, std::string::npos) << all;
    ASSERT_NE(broken, std::string::npos) << all;
    EXPECT_LT(before, broken);
    EXPECT_LT(broken, all.find(want));
  }
  toStderr();
  fs::remove_all(dir);
}

enum class Stop { kExit, kFlushThenExit, kCrashAfterFatal };

[[noreturn]] void logThenStop(const Log& cfg, Stop stop) {
  if (NewLogger(cfg).err) std::_Exit(2);
  for (int i = 0; i < 100; ++i) Infof("line %d", i);
  switch (stop) {
    case Stop::kExit:
      WithContext().Infof("last words");
      std::exit(0);
    case Stop::kFlushThenExit:
      WithContext().Infof("last words");
      Flush();
      std::_Exit(0);
    case Stop::kCrashAfterFatal:
      // Nothing runs after the call: no flush, no exit handlers.
      WithContext().Fatalf("last words");
      ::raise(SIGKILL);
  }
  std::_Exit(3);
}

// A death test's child runs the test body again: it takes the parent's directory from the environment.
fs::path stopDir() {
  if (const char* d = std::getenv("DMS_LOGGER_STOP_DIR")) return d;
  fs::path dir = freshDir("logger_buf_stop");
  ::setenv("DMS_LOGGER_STOP_DIR", dir.c_str(), 1);
  return dir;
}

// The ways a process stops: returning through exit, the service's stop path, which flushes and then _Exits, and a
// crash right after a fatal line, which must already be in the file with everything logged before it.
TEST(BufferedLogger, LinesWrittenBeforeAStopAreInTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Stop stop;
  };
  for (const Case& c : {Case{"exit", Stop::kExit}, Case{"flush then _Exit", Stop::kFlushThenExit},
                        Case{"crash after a fatal line", Stop::kCrashAfterFatal}}) {
    const fs::path dir = stopDir() / std::to_string(static_cast<int>(c.stop));
    const Log cfg = fileAt(dir);
    if (c.stop == Stop::kCrashAfterFatal) {
      EXPECT_EXIT(logThenStop(cfg, c.stop), ::testing::KilledBySignal(SIGKILL), "") << c.name;
    } else {
      EXPECT_EXIT(logThenStop(cfg, c.stop), ::testing::ExitedWithCode(0), "") << c.name;
    }
    const std::string all = readAll(dir);
    EXPECT_NE(all.find("msg=\"line 99\""), std::string::npos) << c.name;
    EXPECT_NE(all.find("msg=\"last words\" version="), std::string::npos) << c.name << "\n" << all;
  }
  fs::remove_all(stopDir());
  ::unsetenv("DMS_LOGGER_STOP_DIR");
}

// Splits `text` into lines and counts those of the concurrent run: "t<thread> n<index> <padding>" as the message
// of a line at `level`. Returns what is wrong: a line cut, joined or repeated, or one missing.
std::string checkRunLines(const std::string& text, const std::string& level, int threads, int per_thread) {
  const std::regex whole("time=\\S+ level=" + level + R"re( msg="t(\d+) n(\d+) (x+)")re");
  std::vector<int> seen(static_cast<size_t>(threads * per_thread), 0);
  std::string faults;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, whole)) {
      faults += "not whole: " + line.substr(0, 120) + "\n";
      continue;
    }
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    if (t >= threads || i >= per_thread || m[3].length() != 100 + i % 150) {
      faults += "unexpected: " + line.substr(0, 120) + "\n";
      continue;
    }
    ++seen[static_cast<size_t>(t * per_thread + i)];
  }
  for (size_t k = 0; k < seen.size(); ++k) {
    if (seen[k] != 1) {
      faults += "t" + std::to_string(k / per_thread) + " n" + std::to_string(k % per_thread) + " written " +
                std::to_string(seen[k]) + " times\n";
    }
  }
  return faults;
}

// Lines from many threads at once, each exactly once and whole: fatal ones on disk when their calls return, errors
// without a flush; with size rotation every line lands whole in one generation, and each generation left behind is
// full.
TEST(BufferedLogger, ConcurrentLinesAreOnDiskOnceAndWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  struct Case {
    const char* name;
    Level level;
    int64_t rotation_size;
  };
  for (const Case& c : {Case{"fatal, one file", Level::kFatal, 0}, Case{"fatal, size rotation", Level::kFatal, 8192},
                        Case{"error, one file", Level::kError, 0}, Case{"error, size rotation", Level::kError, 8192}}) {
    const bool waited = c.level == Level::kFatal;
    const std::string level(LevelName(c.level));
    const fs::path dir = freshDir(fmt::format("logger_buf_conc_{}_{}", level, c.rotation_size));
    Log cfg = fileAt(dir);
    cfg.RotationTime = 24 * 60;
    cfg.RotationSize = c.rotation_size;
    cfg.RotationCount = 10000;
    auto [log, err] = NewLogger(cfg);
    ASSERT_FALSE(err) << err.Text();

    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string pad(static_cast<size_t>(100 + i % 150), 'x');
          if (waited) {
            Fatalf("t%d n%d %s", t, i, pad);
          } else {
            Errorf("t%d n%d %s", t, i, pad);
          }
          if (waited && i % 25 == 0) {
            const std::string mine = fmt::format("msg=\"t{} n{} {}\"\n", t, i, pad);
            if (readAll(dir).find(mine) == std::string::npos) ++missing;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing.load(), 0) << c.name;
    if (!waited) {
      testing::WaitFor([&] { return checkRunLines(readAll(dir), level, kThreads, kPerThread).empty(); });
    }
    EXPECT_EQ(checkRunLines(readAll(dir), level, kThreads, kPerThread), "") << c.name;

    if (c.rotation_size > 0) {
      // Within a period every generation but the newest is full, by less than one line.
      std::map<std::string, std::map<int, int64_t>> sizes;  // period stamp -> generation -> size
      for (const auto& e : fs::directory_iterator(dir)) {
        if (fs::is_symlink(e.symlink_status())) continue;
        const std::string rest = e.path().filename().string().substr(std::string("driver.log.").size());
        const int gen = rest.size() > 12 ? std::stoi(rest.substr(13)) : 0;
        sizes[rest.substr(0, 12)][gen] = static_cast<int64_t>(fs::file_size(e.path()));
      }
      size_t full = 0;
      for (const auto& [stamp, gens] : sizes) {
        for (auto it = gens.begin(); std::next(it) != gens.end(); ++it, ++full) {
          EXPECT_GE(it->second, c.rotation_size) << stamp << "." << it->first;
          EXPECT_LT(it->second, c.rotation_size + 400) << stamp << "." << it->first;
        }
      }
      EXPECT_GT(full, 10u) << c.name;
    }
    toStderr();
    fs::remove_all(dir);
  }
}

TEST(BufferedRotatingFile, SizeRotationKeepsEveryLineInItsGeneration) {
  const fs::path dir = freshDir("logger_buf_rot");
  RotateOptions o;
  o.Path = (dir / "r.log").string();
  o.RotationTime = 60;
  o.RotationSize = 100;
  o.RotationCount = 100;
  o.BufferSize = 4096;
  auto f = RotatingFile::Open(o);
  ASSERT_FALSE(f.err) << f.err.Text();
  const std::string line(30, 'x');
  for (int i = 0; i < 12; ++i) f.value()->Write(line + "\n");
  const std::string last = f.value()->CurrentPath();
  f.value()->Flush();

  // 31-byte lines, rotated once a file holds 100 bytes: four lines a file, three files.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (fs::is_symlink(e.symlink_status())) continue;
    ++files;
    EXPECT_EQ(fs::file_size(e.path()), 4u * 31u) << e.path();
  }
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(fs::read_symlink(o.Path).string(), fs::path(last).filename().string());
  EXPECT_EQ(readAll(dir).size(), 12u * 31u);

  // Destruction writes out what is left.
  f.value()->Write("tail\n");
  f.value().reset();
  EXPECT_EQ(readAll(dir).size(), 12u * 31u + 5u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dms::logger
