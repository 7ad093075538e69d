/*
 * Checks the error assertions and matchers both ways: what they accept and reject, and the text a
 * failed assertion prints, caught through gtest-spi so that the expected failure does not fail the
 * run.
 */
#include "tests/support/error_matchers.h"

#include <gtest/gtest-spi.h>

namespace dms::testing {
namespace {

using ::testing::Not;

Error Coded() { return errors::NewResponse(404, 100030002, errors::EmptyData(), "资源不存在"); }

TEST(ErrorMatchersTest, OkMacrosShowTheErrorText) {
  EXPECT_OK(Error());
  EXPECT_OK(Result<int>(3));
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(errors::Plain("boom")), "errors::Plain(\"boom\") failed: \"boom\"");
  // The expected text need only be a substring, so the leading expression text is left out.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Result<int>(Coded())), "[code 100030002, status 404] \"资源不存在\"");
  EXPECT_FATAL_FAILURE(ASSERT_OK(errors::Plain("stop")), "\"stop\"");
}

TEST(ErrorMatchersTest, CodeStatusAndIdentity) {
  const Error wrapped = errors::Wrap(Coded(), "while loading");
  EXPECT_THAT(wrapped, HasCode(100030002));
  EXPECT_THAT(Result<std::string>(wrapped), HasStatus(404));
  EXPECT_THAT(wrapped, Not(HasCode(100030001)));
  // Without a ResponseError HasCode never matches, not even for 0, which CodeOf returns in that
  // case.
  EXPECT_THAT(Error(), Not(HasCode(0)));
  EXPECT_THAT(errors::WithStack(errors::ErrNotFound), ErrorIs(errors::ErrNotFound));
  EXPECT_THAT(Coded(), Not(ErrorIs(errors::ErrNotFound)));
}

}  // namespace
}  // namespace dms::testing
