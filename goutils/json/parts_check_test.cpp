// A large text is checked in parts on several threads: the verdict, the
// error text and the noted containers must be those of one scan, for valid
// texts cut at every depth and for texts broken anywhere.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "goutils/json/json.h"

namespace goutils::json {
namespace {

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

struct Outcome {
  std::string error;  // empty: valid
  std::vector<detail::Span> large;
  bool in_parts = false;
};

// Every container is noted (the least span is 1), so that the index shows
// each one the parts saw, and how many are kept.
Outcome Check(const std::string& text, std::size_t parts_from) {
  Outcome o;
  if (auto err = detail::CheckText(text, 1, parts_from, o.large, &o.in_parts)) {
    o.error = err->Text();
  }
  return o;
}

// Expects the check in parts to give what one scan gives; returns whether
// the parts sufficed.
bool ExpectSameAsOneScan(const std::string& text) {
  const Outcome parts = Check(text, 0);
  const Outcome whole = Check(text, kNever);
  EXPECT_EQ(parts.error, whole.error) << text;
  EXPECT_EQ(parts.large.size(), whole.large.size()) << text;
  for (std::size_t i = 0; i < std::min(parts.large.size(), whole.large.size()); ++i) {
    EXPECT_EQ(parts.large[i].open, whole.large[i].open) << text;
    EXPECT_EQ(parts.large[i].end, whole.large[i].end) << text;
  }
  return parts.in_parts;
}

// A random value: objects and lists of up to five members, strings of bytes
// that look like structure (the writer escapes quotes, backslashes and line
// feeds, so a valid text has no line feed in a string).
Value RandomValue(std::mt19937& rng, int depth) {
  static const std::string kBytes = "ab,:{}[]\"\\\n 1";
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int kind = depth >= 5 ? pick(4) : pick(7);
  switch (kind) {
    case 0:
      return Value(pick(2) == 0);
    case 1:
      return Value(pick(1000) - 500);
    case 2:
      return Value(nullptr);
    case 3: {
      std::string s;
      for (int i = pick(6); i > 0; --i) s += kBytes[static_cast<std::size_t>(pick(14))];
      return Value(s);
    }
    case 4:
    case 5: {
      Object o;
      for (int i = pick(6); i > 0; --i) {
        std::string key(1, 'k');
        key += static_cast<char>('a' + pick(26));
        o[key] = RandomValue(rng, depth + 1);
      }
      return Value(o);
    }
    default: {
      Array a;
      for (int i = pick(6); i > 0; --i) a.push_back(RandomValue(rng, depth + 1));
      return Value(a);
    }
  }
}

TEST(CheckInParts, ValidTextsCutAtEveryDepthAreAcceptedWithTheSameIndex) {
  std::mt19937 rng(20270102);
  int cut = 0;
  for (int n = 0; n < 400; ++n) {
    Array top;
    for (int i = 0; i < 6; ++i) top.push_back(RandomValue(rng, 1));
    const std::string text = MarshalIndent(Value(top)).value();
    ASSERT_TRUE(Check(text, kNever).error.empty()) << text;
    if (ExpectSameAsOneScan(text)) ++cut;
  }
  // Where the machine has more than one core, the parts did most checks
  // (a text whose lines after a share hold no comma is checked whole).
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(cut, 300);
  }
}

TEST(CheckInParts, TextsBrokenAnywhereGiveTheErrorOfOneScan) {
  std::mt19937 rng(7);
  static const std::string kInsert = "{}[],:\"\n \\1tn";
  for (int n = 0; n < 1500; ++n) {
    Object top;
    for (const char* key : {"m0", "m1", "m2", "m3", "m4"}) top[key] = RandomValue(rng, 1);
    std::string text = MarshalIndent(Value(top)).value();
    // One to three bytes removed, replaced or put in, anywhere.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      const std::size_t at = rng() % text.size();
      const char c = kInsert[rng() % kInsert.size()];
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text[at] = c;
          break;
        default:
          text.insert(at, 1, c);
      }
      if (text.empty()) text.assign(1, '[');
    }
    ExpectSameAsOneScan(text);
  }
}

TEST(CheckInParts, NestingAcrossTheCutsMeetsTheSameLimit) {
  // Lists nested about as deep as allowed, with a comma and a line feed at
  // every level, so that cuts fall at many depths.
  for (const int depth : {kMaxDepth - 2, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "[1,\n";
    text += "2";
    for (int i = 0; i < depth; ++i) text += "]";
    ExpectSameAsOneScan(text);
    // Closed and opened again across the cuts.
    std::string wave = "[";
    for (int i = 0; i < depth - 1; ++i) wave += "[0,\n";
    for (int i = 0; i < depth - 1; ++i) wave += "1],\n[";
    wave += "2";
    wave.append(static_cast<std::size_t>(depth), ']');
    ExpectSameAsOneScan(wave);
    // Closed as deep after a cut as it was opened before it, and deeper.
    std::string open_close = "[";
    for (int i = 0; i < depth - 1; ++i) open_close += "[0,\n";
    for (int i = 0; i < 8; ++i) open_close += "1,\n";
    open_close.append(static_cast<std::size_t>(depth), ']');
    ExpectSameAsOneScan(open_close);
    ExpectSameAsOneScan(open_close + "]]");
  }
}

TEST(CheckInParts, WhatCutsCannotSettleIsLeftToOneScan) {
  for (const char* text : {
           // A value after the text's value; a comma that ends the text.
           "[1,\n2]\n,\n[3]",
           "[1,\n2,\n",
           // A key where a list's element belongs, an element where a key
           // does: within a part, and in a part that ends before the
           // container does (seen only against the containers really open).
           "[1,\n\"k\": 2]",
           "{\"a\": 1,\n2}",
           "[1,\n\"k\": 2,\n3]",
           "{\"a\": 1,\n2,\n\"b\": 3}",
           // Brackets that close the wrong kind of container after a cut.
           "{\"a\": [1,\n2}}",
           "[{\"a\": 1,\n\"b\": 2]]",
           // A line feed in a string, after a comma.
           "[\"a,\nb\"]",
           // Nothing but white space after the last cut.
           "[1,\n   ",
       }) {
    ExpectSameAsOneScan(text);
  }
}

}  // namespace
}  // namespace goutils::json
