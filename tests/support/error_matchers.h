#pragma once

// Assertions and matchers for dms::Error and dms::Result, so that a failure shows the error's text (and its code
// and status for a ResponseError) instead of "true vs false".
//
//   ASSERT_OK(store.CreateDB("p1"));
//   auto r = F();
//   ASSERT_OK(r);
//   EXPECT_THAT(G(), HasCode(100030001));
//   EXPECT_THAT(H(), ErrorIs(errors::ErrNotFound));

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "service/errors/errors.h"

namespace dms {

// So that gtest prints an Error as its text.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (!err) {
    *os << "no error";
    return;
  }
  if (const auto* r = errors::AsResponse(err)) *os << "[code " << r->Code << ", status " << r->StatusCode << "] ";
  *os << '"' << err.Text() << '"';
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "a value";
  } else {
    PrintTo(r.err, os);
  }
}

namespace testing {

inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
const Error& ErrorOf(const Result<T>& r) {
  return r.err;
}

inline std::string Describe(const Error& err) {
  std::ostringstream os;
  PrintTo(err, &os);
  return os.str();
}

// The code of the first ResponseError in the error's chain; 0 when there is none.
inline int64_t CodeOf(const Error& err) {
  const auto* r = errors::AsResponse(err);
  return r == nullptr ? 0 : r->Code;
}

// The predicate behind ASSERT_OK / EXPECT_OK.
template <class R>
::testing::AssertionResult IsOk(const char* expr, const R& r) {
  const Error& err = ErrorOf(r);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << Describe(err);
}

// The code of the first ResponseError in the error's chain is `code`.
MATCHER_P(HasCode, code, "is an error with code " + ::testing::PrintToString(code)) {
  const Error& err = ::dms::testing::ErrorOf(arg);
  const auto* r = ::dms::errors::AsResponse(err);
  *result_listener << ::dms::testing::Describe(err);
  return r != nullptr && r->Code == static_cast<int64_t>(code);
}

// The HTTP status of the first ResponseError in the error's chain is `status`.
MATCHER_P(HasStatus, status, "is an error with status " + ::testing::PrintToString(status)) {
  const Error& err = ::dms::testing::ErrorOf(arg);
  const auto* r = ::dms::errors::AsResponse(err);
  *result_listener << ::dms::testing::Describe(err);
  return r != nullptr && r->StatusCode == static_cast<int>(status);
}

// The error is, or wraps, `target` (errors::Is).
MATCHER_P(ErrorIs, target, "is or wraps " + ::dms::testing::Describe(target)) {
  const Error& err = ::dms::testing::ErrorOf(arg);
  *result_listener << ::dms::testing::Describe(err);
  return ::dms::errors::Is(err, target);
}

}  // namespace testing
}  // namespace dms

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::dms::testing::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::dms::testing::IsOk, expr)
