#include "service/logger/rotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace dms::logger {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;
using std::chrono::minutes;
using std::chrono::seconds;

// The expected names are written for UTC and for Shanghai; the fixture runs every case in one of the two.
bool inUtc() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string(tz) == "UTC";
}

// "2024-01-02T07:34:30" read as UTC.
SysClock::time_point utc(const char* text) {
  struct tm t {};
  std::istringstream in(text);
  in >> std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
  return SysClock::from_time_t(timegm(&t));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void setMtime(const fs::path& p, SysClock::time_point t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = SysClock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rotate_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  ::dms::testing::ScopedTimeZone zone_{::dms::testing::UtcOrShanghai()};

  RotateOptions options() {
    RotateOptions o;
    o.Path = path_;
    o.Clock = [this] { return now_; };
    return o;
  }
  std::unique_ptr<RotatingFile> open(RotateOptions o) {
    auto r = RotatingFile::Open(std::move(o));
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::move(r.value());
  }
  // Directory entries, sorted; the link shows as "app.log -> target".
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (fs::is_symlink(e.symlink_status())) name += " -> " + fs::read_symlink(e.path()).string();
      out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string content(const std::string& name) { return slurp(dir_ / name); }

  fs::path dir_;
  std::string path_;
  SysClock::time_point now_ = utc("2024-01-02T07:34:30");
};

TEST_F(RotatingFileTest, PeriodsAlignOnTheLocalWallClock) {
  struct Case {
    int64_t rotation_minutes;
    const char* at;  // UTC
    const char* shanghai;
    const char* utc;
  };
  const Case cases[] = {
      {60, "2024-01-02T07:34:30", "202401021500", "202401020700"},
      {0, "2024-01-02T07:34:30", "202401021534", "202401020734"},
      {1, "2024-01-02T07:34:59", "202401021534", "202401020734"},
      {15, "2024-01-02T07:44:59", "202401021530", "202401020730"},
      {90, "2024-01-02T07:34:00", "202401021500", "202401020730"},
      // A day starts at local midnight: 03:00 in Shanghai is still the previous day in UTC.
      {1440, "2024-01-01T19:00:00", "202401020000", "202401010000"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    now_ = utc(c.at);
    auto o = options();
    o.RotationTime = c.rotation_minutes;
    auto f = open(o);
    ASSERT_TRUE(f);
    f->Write("x\n");
    const std::string name = std::string("app.log.") + (inUtc() ? c.utc : c.shanghai);
    EXPECT_EQ(listing(), (std::vector<std::string>{"app.log -> " + name, name}))
        << c.rotation_minutes << " at " << c.at;
    EXPECT_EQ(content(name), "x\n");
    EXPECT_EQ(content("app.log"), "x\n");  // through the link
  }
}

TEST_F(RotatingFileTest, NewFileEachPeriodAndLinkFollows) {
  now_ = utc("2024-01-02T07:59:59");
  auto o = options();
  o.RotationTime = 60;
  auto f = open(o);
  f->Write("a\n");
  now_ += seconds(1);
  f->Write("b\n");
  now_ += minutes(59);
  f->Write("c\n");
  const std::string first = inUtc() ? "app.log.202401020700" : "app.log.202401021500";
  const std::string second = inUtc() ? "app.log.202401020800" : "app.log.202401021600";
  EXPECT_EQ(listing(), (std::vector<std::string>{"app.log -> " + second, first, second}));
  EXPECT_EQ(content(first), "a\n");
  EXPECT_EQ(content(second), "b\nc\n");
  EXPECT_EQ(f->CurrentPath(), (dir_ / second).string());

  // A clock that steps back opens the earlier period's file again.
  now_ -= minutes(60);
  f->Write("d\n");
  EXPECT_EQ(content(first), "a\nd\n");
  EXPECT_EQ(fs::read_symlink(path_).string(), first);
}

TEST_F(RotatingFileTest, SizeRotationNumbersGenerationsWithinThePeriod) {
  auto o = options();
  o.RotationTime = 60;
  o.RotationSize = 10;
  auto f = open(o);
  for (const char* line : {"11111\n", "22222\n", "33333\n", "44444\n", "55555\n"}) f->Write(line);
  const std::string base = inUtc() ? "app.log.202401020700" : "app.log.202401021500";
  EXPECT_EQ(listing(), (std::vector<std::string>{"app.log -> " + base + ".2", base, base + ".1", base + ".2"}));
  EXPECT_EQ(content(base), "11111\n22222\n");  // reached the size only after the second entry
  EXPECT_EQ(content(base + ".1"), "33333\n44444\n");
  EXPECT_EQ(content(base + ".2"), "55555\n");

  // The next period starts again without a generation number.
  now_ += minutes(60);
  f->Write("66666\n");
  const std::string next = inUtc() ? "app.log.202401020800" : "app.log.202401021600";
  EXPECT_EQ(fs::read_symlink(path_).string(), next);
  EXPECT_EQ(content(next), "66666\n");
}

TEST_F(RotatingFileTest, ReopeningSkipsFullGenerationsAndAppendsToTheRest) {
  const std::string base = inUtc() ? "app.log.202401020734" : "app.log.202401021534";
  std::ofstream(dir_ / base) << "0123456789";
  std::ofstream(dir_ / (base + ".1")) << "0123456789";
  std::ofstream(dir_ / (base + ".2")) << "half\n";
  auto o = options();
  o.RotationSize = 10;
  auto f = open(o);
  f->Write("more\n");
  EXPECT_EQ(content(base + ".2"), "half\nmore\n");
  EXPECT_EQ(content(base), "0123456789");
  EXPECT_EQ(fs::read_symlink(path_).string(), base + ".2");
}

TEST_F(RotatingFileTest, CleanUpByCountKeepsTheNewestFiles) {
  std::ofstream(dir_ / "app.log.old") << "not ours";
  std::ofstream(dir_ / "other.log.202401010000") << "not ours";
  auto o = options();
  o.RotationTime = 1;
  o.RotationSize = 4;
  o.RotationCount = 3;
  auto f = open(o);
  // Two generations in the first minute, then one file in each of the next three minutes.
  f->Write("aaaa\n");
  f->Write("bbbb\n");
  for (int i = 0; i < 3; ++i) {
    now_ += minutes(1);
    f->Write("cccc\n");
  }
  const std::string m = inUtc() ? "app.log.2024010207" : "app.log.2024010215";
  EXPECT_EQ(listing(), (std::vector<std::string>{"app.log -> " + m + "37", m + "35", m + "36", m + "37", "app.log.old",
                                                 "other.log.202401010000"}));
}

TEST_F(RotatingFileTest, CleanUpByAge) {
  struct Case {
    int64_t max_age;
    std::vector<std::pair<std::string, minutes>> files;  // name, age
    std::vector<std::string> kept;
  };
  const std::string cur = inUtc() ? "app.log.202401020734" : "app.log.202401021534";
  const Case cases[] = {
      {60,
       {{"app.log.202401010000", minutes(120)},
        {"app.log.202401010000.1", minutes(61)},
        {"app.log.202401020100", minutes(30)},
        {"app.log.notes", minutes(600)}},
       {"app.log.202401020100", "app.log.notes"}},
      // Neither age nor count: seven days.
      {0,
       {{"app.log.202312200000", minutes(8 * 24 * 60)}, {"app.log.202312280000", minutes(6 * 24 * 60)}},
       {"app.log.202312280000"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& [name, age] : c.files) {
      std::ofstream(dir_ / name) << "old\n";
      setMtime(dir_ / name, now_ - age);
    }
    auto o = options();
    o.MaxAge = c.max_age;
    auto f = open(o);
    std::vector<std::string> want = c.kept;
    want.push_back("app.log -> " + cur);
    want.push_back(cur);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(), want) << "MaxAge " << c.max_age;
  }
}

TEST_F(RotatingFileTest, RefusedOptionsAndUnusablePaths) {
  auto o = options();
  o.MaxAge = 60;
  o.RotationCount = 5;
  auto r = RotatingFile::Open(o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "options MaxAge and RotationCount cannot be both set");
  EXPECT_TRUE(listing().empty());

  std::ofstream(dir_ / "plain") << "x";
  o = options();
  o.Path = (dir_ / "plain" / "app.log").string();  // a file where the directory should be
  EXPECT_TRUE(RotatingFile::Open(o).err);
}

TEST_F(RotatingFileTest, MissingDirectoriesAreCreatedAndARealFileIsNotReplacedByTheLink) {
  auto o = options();
  o.Path = (dir_ / "a" / "b" / "app.log").string();
  auto f = open(o);
  f->Write("x\n");
  EXPECT_TRUE(fs::is_symlink(o.Path));
  EXPECT_EQ(slurp(o.Path), "x\n");

  std::ofstream(path_) << "precious\n";
  auto g = open(options());
  g->Write("y\n");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(content("app.log"), "precious\n");
  EXPECT_EQ(slurp(g->CurrentPath()), "y\n");
}

}  // namespace
}  // namespace dms::logger
