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
  EXPECT_EQ(outer.Cause()->Text(), "status error: the detail");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(mid));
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

}  // namespace
}  // namespace goutils::errors
