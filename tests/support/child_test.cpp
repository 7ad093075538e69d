#include "tests/support/child.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace dms::testing {
namespace {

// The test process dies (SIGKILL, no clean-up) with a child running; the child must go as well. The child holds
// the write end of a pipe, so its end shows as end-of-file here; as the subreaper this process then reaps it.
// This binary runs no other threads, so the forked stand-in for a test process may allocate.
TEST(ChildTest, DiesWithTheTestProcess) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    const pid_t child = StartChild({"sleep", "600"});
    if (child < 0 || ::write(fds[1], &child, sizeof child) != sizeof child) ::_exit(1);
    ::raise(SIGKILL);
  }
  ::close(fds[1]);
  EXPECT_EQ(WaitChild(test), 128 + SIGKILL);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  pollfd p{fds[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 60'000);  // the bound only guards a hang
  if (ready != 1) ::kill(child, SIGKILL);
  EXPECT_EQ(ready, 1) << "the child outlived the test process";
  EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
  ::close(fds[0]);
}

TEST(ChildTest, RunStatusAndOutput) {
  std::string out;
  EXPECT_EQ(RunChild({"sh", "-c", "echo hi; echo err >&2; exit 3"}, &out), 3);
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(RunChild({"sh", "-c", "kill -9 $$"}), 128 + SIGKILL);
  EXPECT_EQ(StartChild({"no-such-program-dms"}), -1);
  EXPECT_EQ(WaitChild(-1), -1);
}

// A tool's output goes to its file, `env` is laid over the test's environment, and the exit code or the signal
// that ended it is reported.
TEST(ChildTest, ToolOutputEnvironmentAndEnd) {
  const std::filesystem::path dir = TestDir("child-test");
  ::setenv("DMS_CHILD_TEST_KEPT", "kept", 1);
  {
    Child c("/bin/sh", {"-c", "echo $DMS_CHILD_TEST_KEPT $DMS_CHILD_TEST_SET; echo err >&2; exit 4"}, dir / "a.out",
            {{"DMS_CHILD_TEST_SET", "set"}});
    EXPECT_EQ(c.Wait(), std::optional<int>(4));
    EXPECT_EQ(c.Output(), "kept set\nerr\n");
  }
  {
    Child c({"/bin/sleep", "600"}, dir / "b.out");
    EXPECT_TRUE(c.Running());
    EXPECT_EQ(c.Stop(), std::optional<int>(128 + SIGTERM));
  }
  Child missing("/no/such/program-dms", {}, dir / "c.out");
  EXPECT_FALSE(missing.Running());
  EXPECT_EQ(missing.Wait(), std::nullopt);
  ::unsetenv("DMS_CHILD_TEST_KEPT");
  std::filesystem::remove_all(dir);
}

// A sanitizer report in a tool's output fails the test that ran it, with the report in the test's log; a tool
// whose output only talks about errors does not.
TEST(ChildTest, SanitizerReportFailsTheTest) {
  const std::filesystem::path dir = TestDir("child-test");
  EXPECT_NONFATAL_FAILURE(
      {
        Child c("/bin/sh", {"-c", "echo started; echo '==7==ERROR: LeakSanitizer: detected memory leaks' >&2; exit 23"},
                dir / "a.out");
        EXPECT_EQ(c.Wait(), std::optional<int>(23));
      },
      "==7==ERROR: LeakSanitizer: detected memory leaks");
  EXPECT_NONFATAL_FAILURE(
      {
        Child c({"/bin/sh", "-c", "echo 'x.cpp:3:9: runtime error: signed integer overflow'; sleep 600"},
                dir / "b.out");
        EXPECT_TRUE(WaitFor([&] { return !c.Output().empty(); }));
      },
      "x.cpp:3:9: runtime error");
  {
    Child c({"/bin/sh", "-c", "echo 'ERROR: no such table'"}, dir / "c.out");
    EXPECT_EQ(c.Wait(), std::optional<int>(0));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dms::testing
