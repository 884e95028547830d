/*
 * Checks the text Errorf makes and which operand becomes the cause. The first test has an Error
 * under %w; the second collects formats that must give an error without a cause.
 */
#include "goutils/errors/errorf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace goutils::errors {
namespace {

TEST(ErrorfTest, WrapVerbKeepsTheCause) {
  const Error cause = New("connection refused");
  const Error e = Errorf("error while fetching test state: %w", cause);
  EXPECT_EQ(e.Text(), "error while fetching test state: connection refused");
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_TRUE(e.Is(cause));

  // The cause is the operand of %w, wherever it stands among the others.
  const Error other = New("other");
  // The operands are numbered 0 to 3 and %w takes number 2, so cause is linked. The error under %v
  // adds its text but is not part of the chain.
  const Error mid = Errorf("%q failed (%v): %w after %d tries", "t1", other, cause, 3);
  EXPECT_EQ(mid.Text(), "\"t1\" failed (other): connection refused after 3 tries");
  EXPECT_TRUE(mid.Is(cause));
  EXPECT_FALSE(mid.Is(other));

  const Error second = New("second");
  const Error two = Errorf("%w and %w", cause, second);
  EXPECT_EQ(two.Text(), "connection refused and second");
  EXPECT_TRUE(two.Is(cause)) << "the first %w is the cause";
}

TEST(ErrorfTest, WithoutAnErrorForWThereIsNoCause) {
  struct Case {
    const char* name;
    Error got;
    std::string text;
  };
  const Error cause = New("boom");
  // With "boom" under %w the position matches but the type does not, and with no operand there is
  // nothing to pick. In "100%%w" the doubled percent sign is used up first, so the w is plain
  // text.
  const std::vector<Case> cases = {
      {"no verb", Errorf("did not find any test, exiting now..."),
       "did not find any test, exiting now..."},
      {"%v of an error", Errorf("failed: %v", cause), "failed: boom"},
      {"%w of a text", Errorf("failed: %w", "boom"), "failed: %!w(string=boom)"},
      {"%w missing", Errorf("failed: %w"), "failed: %!w(MISSING)"},
      {"escaped percent", Errorf("100%%w %v", 1), "100%w 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Text(), c.text) << c.name;
    EXPECT_FALSE(c.got.Cause().has_value()) << c.name;
  }
}

}  // namespace
}  // namespace goutils::errors
