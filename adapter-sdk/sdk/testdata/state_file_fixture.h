// The fixture of the state-file tests (state_file_test.cpp and, on POSIX,
// state_file_posix_test.cpp): a temporary folder, the state file as the last
// process argument, and the runner of the cases that change the path between
// Load and Save.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "adapter-sdk/sdk/state_file.h"
#include "adapter-sdk/sdk/testdata/temp_dir.h"
#include "adapter-sdk/sdk/testdata/waiter_like_state.h"
#include "goutils/gofmt/gofmt.h"
#include "goutils/platform/platform.h"

namespace sdktest {

class StateFileIO : public ::testing::Test {
 protected:
  using Root = sdk::stateFile<State>;

  // Makes `path` the last process argument, as the host does.
  void UseStateFile(const std::string& path) { goutils::platform::SetArgs({"adapter", path}); }
  void TearDown() override { goutils::platform::SetArgs({"adapter"}); }

  std::string LoadMessage(const std::string& path) {
    return "An input json file was expected as the last argument of the adapter command, but "
           "failed to read file " +
           goutils::gofmt::Quote(path) + ": ";
  }

  // A change to d/state.json between its Load and Save.
  struct SwapCase {
    const char* name;
    bool starts_as_link;         // the state file is a symbolic link to d/real.json
    std::function<void()> swap;  // what happens during the run
    std::string error;           // "" when the state is written
  };

  // For each case, in a fresh folder d beside a file "secret" and an empty
  // folder "other": loads d/state.json, applies the swap, saves, and checks
  // that neither "secret" nor "other" was written and the error or the
  // written state.
  void ExpectSavesAfterSwaps(std::initializer_list<SwapCase> cases) {
    namespace fs = std::filesystem;
    const std::string saved = "{\n  \"stages\": [\n    \"a\"\n  ]\n}\n";
    const std::string original = R"({"stages": ["a"]})";
    auto path = [&](const std::string& n) { return dir_.Path(n); };
    for (const SwapCase& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(path("d"));
      fs::remove_all(path("moved"));
      fs::remove_all(path("other"));
      fs::create_directory(path("d"));
      fs::create_directory(path("other"));
      dir_.Write("secret", "root only");
      const std::string state = path("d/state.json");
      if (c.starts_as_link) {
        dir_.Write("d/real.json", original);
        fs::create_symlink("real.json", state);
      } else {
        dir_.Write("d/state.json", original);
      }
      UseStateFile(state);
      Root r;
      ASSERT_FALSE(sdk::Load(r).has_value());
      c.swap();
      const auto err = sdk::Save(r);
      EXPECT_EQ(ReadAll(path("secret")), "root only");
      EXPECT_TRUE(fs::is_empty(path("other")));
      if (!c.error.empty()) {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->Text(), c.error);
        continue;
      }
      ASSERT_FALSE(err.has_value()) << err->Text();
      EXPECT_EQ(ReadAll(state), saved);
      EXPECT_EQ(fs::is_symlink(state), c.starts_as_link);
    }
  }

  TempDir dir_;
};

}  // namespace sdktest
