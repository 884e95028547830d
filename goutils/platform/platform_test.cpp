// Platform tests that hold on every system; platform_posix_test.cpp and
// platform_windows_test.cpp hold those of one system.
#include "goutils/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "goutils/platform/platform_test_fixture.h"

namespace goutils::platform {
namespace {

namespace fs = std::filesystem;
using errors::Status;
using fixture::Entries;
using fixture::Pattern;
using fixture::PiecesThen;
using fixture::Slurp;
using fixture::TempDir;

// New files and files replaced, shorter and longer, keep every byte as it was
// given (line feeds stay single bytes, carriage returns and NULs stay), and
// no temporary file stays behind.
TEST_F(TempDir, ReplaceFileCreatesAndReplacesByteForByte) {
  const std::string p = Path("state.json");
  const std::string contents[] = {
      "first\n",
      "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}\n",
      "x",
      std::string("\r\n\n\r a\0b \n", 11),
      "",
      "second, longer\nthan the one before\n",
  };
  for (const std::string& data : contents) {
    SCOPED_TRACE(::testing::PrintToString(data));
    ASSERT_FALSE(ReplaceFile(p, data).has_value());
    EXPECT_EQ(Slurp(p), data);
    auto read = ReadFile(p);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, data);
    EXPECT_EQ(Entries(dir_), 1) << "no temporary file may stay behind";
  }
}

TEST_F(TempDir, ReplaceFileWorksForTheLongestFileNames) {
  // The temporary name beside the target must still fit the name limit.
  const std::string p = Path(std::string(255, 'n'));
  ASSERT_FALSE(ReplaceFile(p, "first").has_value());
  auto err = ReplaceFile(p, "second");
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Slurp(p), "second");
  EXPECT_EQ(Entries(dir_), 1);
}

TEST_F(TempDir, ReadFileReadsAllAndReportsMissingFiles) {
  const std::string p = Path("in.json");
  std::string big(300000, 'z');
  ASSERT_FALSE(ReplaceFile(p, big).has_value());
  auto r = ReadFile(p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, big);
  // The system's own cause follows; platform_*_test.cpp check it.
  auto missing = ReadFile(Path("nope.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("open " + Path("nope.json") + ": "))
      << missing.error().Text();
  EXPECT_GT(missing.error().Text().size(), ("open " + Path("nope.json") + ": ").size());
}

TEST_F(TempDir, ReadFileReadsEverySizeWhole) {
  // Around the first read's room (the size seen plus one, at least 64 KiB)
  // and up to the stress size of a state file.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                        std::size_t{65537}, std::size_t{(5 << 20) + 3}, std::size_t{(16 << 20) - 1},
                        std::size_t{16 << 20}, std::size_t{(41 << 20) + 5}}) {
    SCOPED_TRACE(n);
    const std::string p = Path("in-" + std::to_string(n));
    const std::string data = Pattern(n);
    std::ofstream(p, std::ios::binary) << data;
    auto r = ReadFile(p);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->size(), n);
    EXPECT_TRUE(*r == data);
  }
}

TEST_F(TempDir, ReplaceFileWritesLargeDataWholeByRenameAndInPlace) {
  // Large contents, both where the file is renamed over and where it is
  // written over (a second hard link keeps it from being renamed over), onto
  // a longer old file.
  constexpr std::size_t kSlice = std::size_t{8} << 20;
  for (bool linked : {false, true}) {
    for (std::size_t n : {kSlice, kSlice + 1, 2 * kSlice + 12345}) {
      SCOPED_TRACE(::testing::Message() << "linked " << linked << ", " << n << " bytes");
      const std::string p = Path("big.json");
      const std::string other = Path("other-name.json");
      fs::remove(p);
      fs::remove(other);
      std::ofstream(p, std::ios::binary) << std::string(3 * kSlice, 'o');
      if (linked) fs::create_hard_link(p, other);
      const std::string data = Pattern(n);
      ASSERT_FALSE(ReplaceFile(p, data).has_value());
      EXPECT_EQ(fs::file_size(p), n);
      EXPECT_TRUE(Slurp(p) == data);
      if (linked) {
        EXPECT_TRUE(Slurp(other) == data) << "written in place: every link sees it";
      } else {
        EXPECT_EQ(Entries(dir_), 1) << "no temporary file is left";
      }
    }
  }
}

TEST_F(TempDir, ReplaceFileFromPiecesByRenameAndInPlace) {
  constexpr std::size_t kSlice = std::size_t{8} << 20;
  const std::string big = Pattern(kSlice + 3);  // a large piece among small ones
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "by rename");
    const std::string p = Path("state.json");
    const std::string other = Path("other-name.json");
    fs::remove(p);
    fs::remove(other);
    ASSERT_FALSE(ReplaceFile(p, "old contents, longer than the first new ones").has_value());
    if (linked) fs::create_hard_link(p, other);
    auto where = ResolvePath(p);
    ASSERT_TRUE(where.has_value());
    ASSERT_FALSE(ReplaceFile(p, *where, PiecesThen({"a", "", "bc", big, "d\n"}, std::nullopt)));
    EXPECT_TRUE(Slurp(p) == "abc" + big + "d\n");
    if (linked) {
      EXPECT_TRUE(Slurp(other) == Slurp(p)) << "written in place";
    }
    EXPECT_EQ(Entries(dir_), linked ? 2 : 1) << "no temporary file is left";

    // A source that fails after some pieces: its error, the old contents.
    const std::string before = Slurp(p);
    auto err = ReplaceFile(p, *where, PiecesThen({"partial", big}, "cannot produce"));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "cannot produce");
    EXPECT_TRUE(Slurp(p) == before);
    EXPECT_EQ(Entries(dir_), linked ? 2 : 1);
  }
}

TEST_F(TempDir, AFailedSourceRemovesOnlyTheFileItsReplaceCreated) {
  const std::string p = Path("new.json");
  auto where = ResolvePath(p);
  ASSERT_TRUE(where.has_value());
  auto err = ReplaceFile(p, *where, PiecesThen({"some"}, "cannot produce"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "cannot produce");
  EXPECT_FALSE(fs::exists(p)) << "the file made for the contents goes again";
  EXPECT_EQ(Entries(dir_), 0);
  // An empty file that was there stays.
  std::ofstream(p).close();
  where = ResolvePath(p);
  ASSERT_TRUE(ReplaceFile(p, *where, PiecesThen({}, "cannot produce")).has_value());
  EXPECT_TRUE(fs::exists(p));
}

TEST(MemoryTest, ReleaseMemoryKeepsTheBytesAroundTheWholePagesInside) {
  constexpr std::size_t kPage = 4096;  // the smallest page of both systems
  std::vector<char> block(64 * kPage, 'x');
  // The bytes before the first and after the last whole page inside the
  // range are the caller's still; what the pages read as depends on the
  // system (zeros on Linux, checked there). The range starts half a page
  // past a page's start, so that its first byte is in no whole page.
  char* const base =
      block.data() + kPage - reinterpret_cast<std::uintptr_t>(block.data()) % kPage;
  char* const from = base + kPage / 2;
  char* const to = block.data() + block.size() - kPage / 2;
  ReleaseMemory(from, static_cast<std::size_t>(to - from));
  for (char* c = block.data(); c < from; ++c) ASSERT_EQ(*c, 'x');
  for (char* c = to; c < block.data() + block.size(); ++c) ASSERT_EQ(*c, 'x');
  ReleaseMemory(from, 1);  // less than a page: nothing
  EXPECT_EQ(*from, 'x');
  // The memory stays usable.
  std::fill(block.begin(), block.end(), 'y');
  for (char c : block) ASSERT_EQ(c, 'y');
}

TEST(ArgsTest, SetArgsStoresTheCommandLine) {
  SetArgs({"prog", "--x", "file"});
  ASSERT_EQ(Args().size(), 3u);
  EXPECT_EQ(Args().back(), "file");
}

}  // namespace
}  // namespace goutils::platform
