/*
 * Checks how errors are wrapped, compared and classified. Texts grow at the front with each wrap,
 * the chain stays searchable through Is, and the kind set on the innermost error travels outwards.
 */
#include "goutils/errors/errors.h"

#include <gtest/gtest.h>

namespace goutils::errors {
namespace {

TEST(ErrorTest, NewHasTextAndNoCause) {
  Error e = New("unknown assessment type");
  EXPECT_EQ(e.Text(), "unknown assessment type");
  EXPECT_FALSE(e.Cause().has_value());
}

TEST(ErrorTest, WrapJoinsContextAndCauseAndKeepsTheChain) {
  Error inner = New("the detail");
  Error mid = Wrap("status error", inner);
  Error outer = Wrap("error while fetching test state", mid);
  EXPECT_EQ(outer.Text(), "error while fetching test state: status error: the detail");
  ASSERT_TRUE(outer.Cause().has_value());
  // The middle error's text already contains the inner one, so each wrap adds only its own context
  // in front.
  EXPECT_EQ(outer.Cause()->Text(), "status error: the detail");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(mid));
  // The search runs from an error towards its causes, never back to the errors that wrap it.
  EXPECT_FALSE(inner.Is(outer));
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  Error a = New("same");
  Error b = New("same");
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(b.Is(a));
}

TEST(ErrorTest, WrapWithEmptyContextStillAddsSeparator) {
  EXPECT_EQ(Wrap("", New("x")).Text(), ": x");
}

TEST(ErrorTest, KindIsGivenAtTheSourceAndKeptByEveryWrap) {
  using goutils::errors::ErrorKind;
  const Error plain = New("plain");
  EXPECT_EQ(plain.Kind(), ErrorKind::kUnspecified);

  const Error canceled("request canceled", ErrorKind::kCanceled);
  const Error wrapped = Wrap("outer", Wrap("inner", canceled));
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kCanceled);
  EXPECT_EQ(Error::WithCause("text", canceled).Kind(), ErrorKind::kCanceled);

  // The kinds differ, so this makes a separate error; plain shares nothing with it that could
  // change.
  const Error status = plain.WithKind(ErrorKind::kStatus);
  EXPECT_EQ(status.Kind(), ErrorKind::kStatus);
  EXPECT_EQ(status.Text(), "plain");
  EXPECT_EQ(plain.Kind(), ErrorKind::kUnspecified);  // the original is unchanged
  EXPECT_EQ(Wrap("ctx", status).Kind(), ErrorKind::kStatus);
}

}  // namespace
}  // namespace goutils::errors
