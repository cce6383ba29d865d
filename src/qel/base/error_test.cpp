/*
 * Checks that text, identity and typed detail survive the macros, and that joined and coded errors
 * still answer Is. Inner makes the failure, Outer adds a step to it and OuterStatus passes it on
 * with its text unchanged.
 */
#include "qel/base/error.hpp"

#include <gtest/gtest.h>

namespace qel::base {
namespace {

constexpr ErrorCode ErrSample{"sample failure"};
constexpr ErrorCode ErrOther{"other failure"};

struct Detail {
  int code;
};

Result<int> Inner(bool fail) {
  if (fail) return Fail(Error(ErrSample).WithDetail(Detail{42}));
  return 7;
}

Result<int> Outer(bool fail) {
  int v = QEL_TRY(Inner(fail), "outer step");
  return v + 1;
}

Status OuterStatus() {
  // Only the error crosses from Result<int> into Status; without a step no new node is made.
  QEL_CHECK(Inner(true));
  return Ok();
}

TEST(Error, WrapKeepsIdentityDetailAndText) {
  auto ok = Outer(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 8);

  auto r = Outer(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "outer step: sample failure");
  EXPECT_TRUE(Is(r.error(), ErrSample));
  EXPECT_FALSE(Is(r.error(), ErrOther));
  ASSERT_NE(As<Detail>(r.error()), nullptr);
  EXPECT_EQ(As<Detail>(r.error())->code, 42);
  // Lookup goes by exact type: Detail holds an int, yet As<int> finds nothing.
  EXPECT_EQ(As<int>(r.error()), nullptr);

  auto s = OuterStatus();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "sample failure");
}

TEST(Error, WrappedFormatAndJoin) {
  // Wrapped takes the text verbatim, without appending the cause's.
  Error e = Error::Wrapped("apply schema statement 3/9: boom", Error(ErrOther));
  EXPECT_TRUE(e.Is(ErrOther));
  Error joined = Error::Join({Error("first"), e});
  EXPECT_EQ(joined.Text(), "first\napply schema statement 3/9: boom");
  EXPECT_TRUE(joined.Is(ErrOther));
  Error coded = Error::Coded(ErrSample, "sample failure: more");
  EXPECT_TRUE(coded.Is(ErrSample));
  EXPECT_EQ(coded.Text(), "sample failure: more");
}

}  // namespace
}  // namespace qel::base
