#include "goutils/platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace goutils::platform {
namespace {

namespace fs = std::filesystem;
using errors::Status;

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

// Limits the size of files this process may write for the scope, so that a
// write fails part-way with EFBIG, the way a full disk fails it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(TempDir, AFailedReplaceLeavesTheOldFileWholeAndNoTemporary) {
  const std::string p = Path("state.json");
  const std::string original = "{\"data\":\"the state before the run\"}\n";
  ASSERT_FALSE(ReplaceFile(p, original).has_value());
  const std::string link = Path("link.json");
  fs::create_symlink(p, link);
  for (const std::string& target : {p, link}) {
    Status err;
    {
      FileSizeLimit limit(16);
      ASSERT_TRUE(limit.ok());
      err = ReplaceFile(target, std::string(4096, 'n'));
    }
    ASSERT_TRUE(err.has_value()) << target;
    EXPECT_EQ(err->Text(), "write " + target + ": file too large");
    EXPECT_EQ(Slurp(p), original) << "the old contents must survive a failed save";
    EXPECT_TRUE(fs::is_symlink(link));
  }
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "the temporary file is removed after a failure";
}

TEST_F(TempDir, ReplaceFileWorksForTheLongestFileNames) {
  // The temporary name beside the target must still fit the name limit.
  const std::string p = Path(std::string(255, 'n'));
  ASSERT_FALSE(ReplaceFile(p, "first").has_value());
  auto err = ReplaceFile(p, "second");
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Slurp(p), "second");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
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

// Runs ReplaceFile(path, data) as an unprivileged user (a child dropping to
// nobody when the test runs as root) and returns the error text, or "" for
// success.
std::string ReplaceFileUnprivileged(const std::string& path, const std::string& data) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const Status err = ReplaceFile(path, data);
    const std::string text = err ? err->Text() : "";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// A rename would replace a file that may not be written; ReplaceFile refuses
// exactly where an in-place write would fail. A folder without write
// permission fails too (no temporary file can be made beside the target),
// rather than risking a half-written file. The old contents survive both.
TEST_F(TempDir, ReplaceFileRefusesWhatMayNotBeWritten) {
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"read-only file", 0444, 0777, "open "},
      {"read-only folder", 0666, 0555, "create temporary file for "},
      {"writable", 0666, 0777, ""},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // reachable for the unprivileged child
  for (const Case& c : cases) {
    const std::string sub = Path(c.name);
    fs::create_directory(sub);
    const std::string p = sub + "/state.json";
    ASSERT_FALSE(ReplaceFile(p, "old").has_value());
    ASSERT_EQ(::chmod(p.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.dir_mode), 0);
    const std::string err = ReplaceFileUnprivileged(p, "new");
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(Slurp(p), "new") << c.name;
    } else {
      EXPECT_EQ(err, c.error_prefix + p + ": permission denied") << c.name;
      EXPECT_EQ(Slurp(p), "old") << c.name;
    }
  }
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

TEST(WriteAllTest, WritesEverythingAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'w');  // far more than a pipe holds at once
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(WriteAll(fds[1], data).has_value());
  EXPECT_FALSE(WriteAll(fds[1], "").has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  auto err = WriteAll(fds[1], "x");  // closed above
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text().find(": bad file descriptor"), std::string::npos) << err->Text();
}

TEST(ArgsTest, SetArgsStoresTheCommandLine) {
  SetArgs({"prog", "--x", "file"});
  ASSERT_EQ(Args().size(), 3u);
  EXPECT_EQ(Args().back(), "file");
}

}  // namespace
}  // namespace goutils::platform
