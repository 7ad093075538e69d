// Buffered output: what must be on disk without an explicit flush, and what a stop leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "service/logger/logger.h"
#include "service/logger/rotate.h"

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

TEST(BufferedLogger, ErrorsAndWarningsAreOnDiskAtOnce) {
  const fs::path dir = freshDir("logger_buf_err");
  auto [log, err] = NewLogger(fileAt(dir));
  ASSERT_FALSE(err) << err.Text();
  Infof("before");
  Errorf("broken %d", 1);
  std::string all = readAll(dir);
  EXPECT_NE(all.find("msg=before"), std::string::npos) << all;  // written ahead of the error, in order
  EXPECT_NE(all.find("level=error msg=\"broken 1\""), std::string::npos) << all;
  EXPECT_LT(all.find("msg=before"), all.find("broken 1"));

  WithContext().Warnf("careful");
  EXPECT_NE(readAll(dir).find("level=warning msg=careful version="), std::string::npos);
  toStderr();
  fs::remove_all(dir);
}

[[noreturn]] void logThenStop(const Log& cfg, bool quick) {
  if (NewLogger(cfg).err) std::_Exit(2);
  for (int i = 0; i < 100; ++i) Infof("line %d", i);
  WithContext().Infof("last words");
  if (quick) {
    Flush();
    std::_Exit(0);
  }
  std::exit(0);
}

// A death test's child runs the test body again: it takes the parent's directory from the environment.
fs::path stopDir() {
  if (const char* d = std::getenv("DMS_LOGGER_STOP_DIR")) return d;
  fs::path dir = freshDir("logger_buf_stop");
  ::setenv("DMS_LOGGER_STOP_DIR", dir.c_str(), 1);
  return dir;
}

// The ways a process stops: returning through exit, and the service's stop path, which flushes and then _Exits.
TEST(BufferedLogger, LinesWrittenBeforeAStopAreInTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool quick;  // _Exit after Flush
  };
  for (const Case& c : {Case{"exit", false}, Case{"flush then _Exit", true}}) {
    const fs::path dir = stopDir() / (c.quick ? "quick" : "exit");
    const Log cfg = fileAt(dir);
    EXPECT_EXIT(logThenStop(cfg, c.quick), ::testing::ExitedWithCode(0), "") << c.name;
    const std::string all = readAll(dir);
    EXPECT_NE(all.find("msg=\"line 99\""), std::string::npos) << c.name;
    EXPECT_NE(all.find("msg=\"last words\" version="), std::string::npos) << c.name << "\n" << all;
  }
  fs::remove_all(stopDir());
  ::unsetenv("DMS_LOGGER_STOP_DIR");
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
