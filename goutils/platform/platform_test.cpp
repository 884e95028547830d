#include "goutils/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace goutils::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/platform-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TempDir, ReplaceFileCreatesAndReplacesWithoutLeavingTemporaries) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "first\n").has_value());
  EXPECT_EQ(Slurp(p), "first\n");
  ASSERT_FALSE(ReplaceFile(p, "second, longer\n").has_value());
  EXPECT_EQ(Slurp(p), "second, longer\n");
  ASSERT_FALSE(ReplaceFile(p, "x").has_value());
  EXPECT_EQ(Slurp(p), "x");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file may stay behind";
}

TEST_F(TempDir, ReplaceFileKeepsPermissionBits) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "a").has_value());
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_FALSE(ReplaceFile(p, "b").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TempDir, ReplaceFileKeepsTheOwnerWhenPrivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "a").has_value());
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  ASSERT_FALSE(ReplaceFile(p, "b").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(TempDir, ReplaceFileKeepsASymlinkAndReplacesItsTarget) {
  const std::string real = Path("real.json");
  const std::string link = Path("link.json");
  ASSERT_FALSE(ReplaceFile(real, "old").has_value());
  fs::create_symlink(real, link);
  ASSERT_FALSE(ReplaceFile(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(real), "new");
}

TEST_F(TempDir, ReplaceFileOnADirectoryGivesTheFileSystemError) {
  const std::string p = Path("sub");
  fs::create_directory(p);
  auto err = ReplaceFile(p, "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "open " + p + ": is a directory");
}

TEST_F(TempDir, ReadFileReadsAllAndReportsMissingFiles) {
  const std::string p = Path("in.json");
  std::string big(300000, 'z');
  ASSERT_FALSE(ReplaceFile(p, big).has_value());
  auto r = ReadFile(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, big);
  auto missing = ReadFile(Path("nope.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + Path("nope.json") + ": no such file or directory");
}

TEST(ArgsTest, SetArgsStoresTheCommandLine) {
  SetArgs({"prog", "--x", "file"});
  ASSERT_EQ(Args().size(), 3u);
  EXPECT_EQ(Args().back(), "file");
}

}  // namespace
}  // namespace goutils::platform
