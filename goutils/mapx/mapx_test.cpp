/*
 * Checks that keys are lower-cased into a new map, which value survives a collision, and what an
 * absent map gives.
 */
#include "goutils/mapx/mapx.h"

#include <gtest/gtest.h>

#include <memory>

namespace goutils::mapx {
namespace {

TEST(LowerStringKeys, LowerCasesKeysAndKeepsValues) {
  // "\xC3\x89" is É in UTF-8 and becomes "\xC3\xA9", é, so mapping ASCII letters alone would fail
  // here.
  const std::map<std::string, int> in{{"SAST", 1}, {"sca", 2}, {"\xC3\x89t\xC3\xA9", 3}, {"", 4}};
  const std::map<std::string, int> want{{"sast", 1}, {"sca", 2}, {"\xC3\xA9t\xC3\xA9", 3}, {"", 4}};
  EXPECT_EQ(LowerStringKeys(in), want);
  // The input is left as it was.
  EXPECT_EQ(in.count("SAST"), 1u);
  EXPECT_EQ(in.size(), 4u);
}

TEST(LowerStringKeys, CollidingKeysKeepOneValue) {
  // Upper-case letters sort before lower-case ones, so the map's order is SAST, Sast, sast and the
  // value 3 is stored last.
  const std::map<std::string, int> in{{"SAST", 1}, {"Sast", 2}, {"sast", 3}};
  const auto out = LowerStringKeys(in);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out.count("sast"), 1u);
  // The last key in the map's order wins.
  EXPECT_EQ(out.at("sast"), 3);
}

TEST(LowerStringKeys, SharedValuesStaySharedAndAbsentIsEmpty) {
  auto record = std::make_shared<int>(7);
  const std::map<std::string, std::shared_ptr<int>> in{{"SCA", record}};
  const auto out = LowerStringKeys(in);
  ASSERT_EQ(out.count("sca"), 1u);
  // The pointer is copied, not the int it points to.
  EXPECT_EQ(out.at("sca").get(), record.get());

  const std::optional<std::map<std::string, int>> absent;
  EXPECT_TRUE(LowerStringKeys(absent).empty());
  const std::optional<std::map<std::string, int>> present{{{"A", 1}}};
  EXPECT_EQ(LowerStringKeys(present), (std::map<std::string, int>{{"a", 1}}));
}

}  // namespace
}  // namespace goutils::mapx
