// State-file behaviour that only POSIX shows: permission bits, symbolic
// links as POSIX makes them, and the quote character in a file name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "adapter-sdk/sdk/testdata/state_file_fixture.h"

namespace sdk {
namespace {

using sdktest::ReadAll;
using sdktest::StateFileIO;
using Root = stateFile<sdktest::State>;

TEST_F(StateFileIO, MissingFileQuotesQuotesAndBackslashesOfThePath) {
  const std::string path = dir_.Path("a\\b \"c\".json");
  UseStateFile(path);
  Root r;
  const auto err = Load(r);
  ASSERT_TRUE(err.has_value());
  const std::string quoted = "\"" + dir_.Root().string() + "/a\\\\b \\\"c\\\".json\"";
  EXPECT_NE(err->Text().find("failed to read file " + quoted + ": "), std::string::npos)
      << err->Text();
  ASSERT_TRUE(err->Cause().has_value());
  EXPECT_NE(err->Cause()->Text().find("no such file or directory"), std::string::npos);
}

TEST_F(StateFileIO, SaveKeepsPermissionBitsAndSymlinks) {
  const std::string target = dir_.Write("real.json", R"({"stages": ["a"]})");
  ::chmod(target.c_str(), 0640);
  const std::string link = dir_.Path("link.json");
  std::filesystem::create_symlink(target, link);
  UseStateFile(link);
  Root r;
  ASSERT_FALSE(Load(r).has_value());
  r.QueueUpStages("b");
  ASSERT_FALSE(Save(r).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadAll(target), "{\n  \"stages\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(StateFileIO, SaveIntoAMissingFolderGivesTheFileSystemsError) {
  UseStateFile(dir_.Path("missing-dir/state.json"));
  Root r;
  const auto err = Save(r);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "open " + dir_.Path("missing-dir/state.json") + ": no such file or directory");
}

// A symbolic link put in the state file's place, a link that now points
// elsewhere or a folder on the way swapped for a link is refused, and no file
// is written anywhere; a link whose target was deleted is written through.
TEST_F(StateFileIO, SaveWritesOnlyWhereLoadReadWithLinks) {
  namespace fs = std::filesystem;
  const std::string root = fs::canonical(dir_.Root()).string();
  auto path = [&](const std::string& n) { return dir_.Path(n); };
  ExpectSavesAfterSwaps({
      {"replaced by a symbolic link", false,
       [&] {
         fs::remove(path("d/state.json"));
         fs::create_symlink(path("secret"), path("d/state.json"));
       },
       "the state file \"" + path("d/state.json") +
           "\" was replaced by a symbolic link during the run; not written"},
      {"a link pointed elsewhere", true,
       [&] {
         fs::remove(path("d/state.json"));
         fs::create_symlink(path("secret"), path("d/state.json"));
       },
       "the state file \"" + path("d/state.json") + "\" now links to \"" + root +
           "/secret\" instead of \"" + root + "/d/real.json\"; not written"},
      {"the link's target deleted", true, [&] { fs::remove(path("d/real.json")); }, ""},
      {"the folder swapped for a link", false,
       [&] {
         fs::rename(path("d"), path("moved"));
         fs::create_directory_symlink(path("other"), path("d"));
       },
       "the folder of the state file \"" + path("d/state.json") + "\" now leads to \"" + root +
           "/other\" instead of \"" + root + "/d\"; not written"},
  });
}

}  // namespace
}  // namespace sdk
