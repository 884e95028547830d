// Runs the public JSON parsing test suite through Validate and through
// Unmarshal into a Value: y_ files must be accepted, n_ files rejected, i_
// files may go either way; none may crash or hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "goutils/json/json.h"

namespace goutils::json {
namespace {

namespace fs = std::filesystem;

// Reads the suite's files in binary, so that no byte is translated before parsing, and judges each
// by its name's prefix. Both entry points must agree with the prefix, and accepted y_ files also
// make a round trip through Marshal. Two further tests build nested text on either side of
// kMaxDepth. Throughout, a Status that holds a value means an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no specified order; sorting gives the same sequence on every run.
std::vector<fs::path> SuiteFiles() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(JSON_TESTDATA_DIR)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Conformance, EveryFileOfTheSuite) {
  const auto files = SuiteFiles();
  // With few or no files found, the loop below would pass having tested next to nothing.
  ASSERT_GT(files.size(), 300u) << "test suite not found in " << JSON_TESTDATA_DIR;
  int accepted = 0, rejected = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = ReadAll(path);
    const errors::Status valid = Validate(text);
    Value v;
    const errors::Status bound = Unmarshal(text, v);
    SCOPED_TRACE(name);
    if (name.starts_with("y_")) {
      // The streamed text is evaluated only when the expectation fails, that is when there is an
      // error to dereference.
      EXPECT_FALSE(valid.has_value()) << valid->Text();
      EXPECT_FALSE(bound.has_value()) << bound->Text();
      // What was read is written back and reads again to the same value.
      if (!bound) {
        auto out = Marshal(v);
        ASSERT_TRUE(out.has_value()) << out.error().Text();
        Value again;
        ASSERT_FALSE(Unmarshal(*out, again).has_value()) << *out;
        EXPECT_EQ(again, v) << *out;
      }
    } else if (name.starts_with("n_")) {
      EXPECT_TRUE(valid.has_value());
      EXPECT_TRUE(bound.has_value());
    }
    (valid ? rejected : accepted)++;
  }
  // The counts follow Validate's verdict and include the i_ files, whichever way those go.
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 180);
}

TEST(Conformance, DeepNestingIsRejectedWithoutCrash) {
  for (const char* open : {"[", "{\"a\":"}) {
    std::string text;
    // Ten times kMaxDepth and never closed: the depth error must come before the end of the text
    // is reached, which would give a different message.
    for (int i = 0; i < 100000; ++i) text += open;
    auto err = Validate(text);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "exceeded max depth");
    Value v;
    EXPECT_TRUE(Unmarshal(text, v).has_value());
  }
}

TEST(Conformance, NestingUpToTheLimitIsReadAndWritten) {
  std::string text(kMaxDepth, '[');
  text.append(kMaxDepth, ']');
  ASSERT_FALSE(Validate(text).has_value());
  Value v;
  ASSERT_FALSE(Unmarshal(text, v).has_value());
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, text);

  // One more pair makes 10001 levels, the first depth that must fail.
  const std::string deeper = "[" + text + "]";
  auto err = Validate(deeper);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "exceeded max depth");
}

}  // namespace
}  // namespace goutils::json
