// Platform tests of the POSIX side.
#include "goutils/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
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

struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Limits the size of files this process may write for the scope, so that a
// write fails part-way with EFBIG, the way a full disk fails it. The process
// start-up ignores SIGXFSZ, so the write fails instead of killing the test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Under a file-size limit smaller than the data both ways of replacing fail
// with EFBIG before the old contents are touched: the rename (the plain file
// and the symlink to it) and the in-place write (a file with a second hard
// link).
TEST_F(TempDir, AFailedReplaceLeavesTheOldFileWholeAndNoTemporary) {
  const std::string p = Path("state.json");
  const std::string original = "{\"data\":\"the state before the run\"}\n";
  ASSERT_FALSE(ReplaceFile(p, original).has_value());
  const std::string link = Path("link.json");
  fs::create_symlink(p, link);
  const std::string linked = Path("linked.json");
  ASSERT_FALSE(ReplaceFile(linked, original).has_value());
  fs::create_hard_link(linked, Path("second-name.json"));
  for (const std::string& target : {p, link, linked}) {
    Status err;
    {
      FileSizeLimit limit(16);
      ASSERT_TRUE(limit.ok());
      err = ReplaceFile(target, std::string(4096, 'n'));
    }
    ASSERT_TRUE(err.has_value()) << target;
    EXPECT_EQ(err->Text(), "write " + target + ": file too large");
    EXPECT_EQ(Slurp(p), original) << "the old contents must survive a failed save";
    EXPECT_EQ(Slurp(linked), original);
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(Entries(dir_), 4) << "the temporary file is removed after a failure";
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
  EXPECT_EQ(Entries(dir_), 2);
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

// Makes the folder `sub` and in it the file `p` holding "old", owned by
// `owner` (user and group) with the permission bits `mode`.
void MakeStateFile(const std::string& sub, const std::string& p, uid_t owner, mode_t mode) {
  fs::create_directory(sub);
  ASSERT_FALSE(ReplaceFile(p, "old").has_value());
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// As an unprivileged user: a file that may not be written gives the file
// system's error and keeps its contents; a file that may be written is always
// saved, by a rename (a new inode) only where the folder may be written and
// the file is the user's own, else in place (the same inode), so that neither
// the owner nor the saving itself depends on the folder.
TEST_F(TempDir, ReplaceFileAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  constexpr uid_t kNobody = 65534;
  enum Way { kRefused, kRenamed, kInPlace };
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    uid_t file_owner;
    Way way;
  };
  const Case cases[] = {
      {"read-only file", 0444, 0777, kNobody, kRefused},
      {"another user's read-only file", 0644, 0777, 0, kRefused},
      {"own file in a writable folder", 0640, 0777, kNobody, kRenamed},
      {"own file in a read-only folder", 0640, 0555, kNobody, kInPlace},
      {"another user's writable file", 0666, 0777, 0, kInPlace},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // reachable for the unprivileged child
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = Path(c.name);
    const std::string p = sub + "/state.json";
    ASSERT_NO_FATAL_FAILURE(MakeStateFile(sub, p, c.file_owner, c.file_mode));
    ASSERT_EQ(::chmod(sub.c_str(), c.dir_mode), 0);
    const ino_t before = Stat(p).st_ino;
    const std::string err = ReplaceFileUnprivileged(p, "new");
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    const struct stat st = Stat(p);
    EXPECT_EQ(st.st_uid, c.file_owner);
    EXPECT_EQ(st.st_gid, c.file_owner);
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    EXPECT_EQ(Entries(sub), 1) << "no temporary file may stay behind";
    if (c.way == kRefused) {
      EXPECT_EQ(err, "open " + p + ": permission denied");
      EXPECT_EQ(Slurp(p), "old");
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(Slurp(p), "new");
    if (c.way == kRenamed) {
      EXPECT_NE(st.st_ino, before) << "replaced by a rename";
    } else {
      EXPECT_EQ(st.st_ino, before) << "written in place";
    }
  }
}

// Runs `fn` in a child as an unprivileged user (nobody, when the test runs
// as root) and returns the text it gave, or "child failed".
std::string Unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string text = fn();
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

std::string TextOf(const Status& err) { return err ? err->Text() : ""; }

// CheckReplaceFile gives what ReplaceFile then does: its error where the
// save fails, none where it succeeds (by a rename, in place, or by making
// the file), and it leaves the file as it was: contents, inode, length and
// modification time, and no other name in the folder.
TEST_F(TempDir, CheckReplaceFileForeseesReplaceFileAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    uid_t file_owner;
    bool refused;
  };
  const Case cases[] = {
      {"own read-only file", 0444, 0777, kNobody, true},
      {"another user's file", 0644, 0777, 0, true},
      {"another user's file in a read-only folder", 0644, 0555, 0, true},
      {"own file in a writable folder", 0640, 0777, kNobody, false},
      {"own file in a read-only folder", 0640, 0555, kNobody, false},
      {"another user's writable file", 0666, 0755, 0, false},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // reachable for the unprivileged child
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = Path(c.name);
    const std::string p = sub + "/state.json";
    ASSERT_NO_FATAL_FAILURE(MakeStateFile(sub, p, c.file_owner, c.file_mode));
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.dir_mode), 0);
    const struct stat before = Stat(p);
    const std::string checked = Unprivileged([&] {
      auto where = ResolvePath(p);
      return where ? TextOf(CheckReplaceFile(p, *where)) : "resolve failed";
    });
    const struct stat after = Stat(p);
    EXPECT_EQ(Slurp(p), "old");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(Entries(sub), 1);
    const std::string saved = Unprivileged([&] { return TextOf(ReplaceFile(p, "new")); });
    ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
    EXPECT_EQ(checked, saved);
    EXPECT_EQ(checked, c.refused ? "open " + p + ": permission denied" : "");
    EXPECT_EQ(Slurp(p), c.refused ? "old" : "new");
  }
}

// What the privileged user, the missing file and the paths that are no file
// give, the same as ReplaceFile.
TEST_F(TempDir, CheckReplaceFileOnMissingFilesFoldersAndFIFOs) {
  const std::string ro = Path("read-only.json");
  ASSERT_FALSE(ReplaceFile(ro, "old").has_value());
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(Path("sub"));
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Root may write any file (the test runs as root in CI); others may not.
      {ro, ::geteuid() == 0 ? "" : "open " + ro + ": permission denied"},
      {Path("missing.json"), ""},  // the save makes it
      {fifo, ""},                  // opened without waiting for a reader
      {Path("sub"), "open " + Path("sub") + ": is a directory"},
      // Its folder removed after the path was resolved.
      {Path("gone/state.json"), "open " + Path("gone/state.json") + ": no such file or directory"},
  };
  fs::create_directory(Path("gone"));
  std::vector<ResolvedPath> resolved;
  for (const Case& c : cases) {
    auto where = ResolvePath(c.path);
    ASSERT_TRUE(where.has_value()) << where.error().Text();
    resolved.push_back(*where);
  }
  fs::remove(Path("gone"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(TextOf(CheckReplaceFile(cases[i].path, resolved[i])), cases[i].error);
  }
  EXPECT_EQ(TextOf(ReplaceFile(Path("gone/state.json"), resolved.back(), "x")),
            "open " + Path("gone/state.json") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(Path("missing.json"))) << "the check makes no file";
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(TextOf(ReplaceFile(Path("sub"), "x")), "open " + Path("sub") + ": is a directory");
  EXPECT_EQ(Slurp(ro), "old");
  if (::geteuid() == 0) {
    EXPECT_EQ(TextOf(ReplaceFile(ro, "new")), "");
    EXPECT_EQ(Slurp(ro), "new");
    EXPECT_EQ(Stat(ro).st_mode & 07777, 0444u);
  }
}

// Where a rename would cut a name off or replace something that is not a
// plain file, the data is written in place: every hard link sees it, and a
// FIFO stays a FIFO and receives the data.
TEST_F(TempDir, ReplaceFileWritesInPlaceWhereARenameWouldShow) {
  const std::string p = Path("state.json");
  const std::string other = Path("other-name.json");
  ASSERT_FALSE(ReplaceFile(p, "old contents, longer than the new").has_value());
  fs::create_hard_link(p, other);
  ASSERT_FALSE(ReplaceFile(p, "new").has_value());
  EXPECT_EQ(Slurp(p), "new");
  EXPECT_EQ(Slurp(other), "new");
  EXPECT_EQ(Stat(p).st_ino, Stat(other).st_ino);

  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto err = ReplaceFile(fifo, "through the pipe");
  EXPECT_FALSE(err.has_value()) << err->Text();
  char buf[64] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 16);
  EXPECT_EQ(std::string(buf), "through the pipe");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(TempDir, ResolvePathFollowsLinksToTheFileTheyName) {
  fs::create_directory(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("folder-link"));
  const std::string file = Path("real/state.json");
  std::ofstream(file) << "{}";
  fs::create_symlink("real/state.json", Path("relative-link"));
  fs::create_symlink(Path("relative-link"), Path("chain"));
  fs::create_symlink("../real/missing.json", Path("real/dangling"));
  fs::create_symlink("loop-b", Path("loop-a"));
  fs::create_symlink("loop-a", Path("loop-b"));
  const std::string root = fs::canonical(dir_).string();
  struct Case {
    std::string path;
    std::string location;
    bool is_link;
    std::string file;
    bool exists;
  };
  const Case cases[] = {
      {file, root + "/real/state.json", false, root + "/real/state.json", true},
      {Path("folder-link/state.json"), root + "/real/state.json", false, root + "/real/state.json",
       true},
      {Path("relative-link"), root + "/relative-link", true, root + "/real/state.json", true},
      {Path("chain"), root + "/chain", true, root + "/real/state.json", true},
      {Path("folder-link/dangling"), root + "/real/dangling", true, root + "/real/missing.json",
       false},
      {Path("not-there.json"), root + "/not-there.json", false, root + "/not-there.json", false},
      {Path("real/."), root + "/real", false, root + "/real", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolvePath(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->location, c.location);
    EXPECT_EQ(got->is_link, c.is_link);
    EXPECT_EQ(got->file, c.file);
    ASSERT_EQ(got->id.has_value(), c.exists);
    if (c.exists) {
      const struct stat st = Stat(c.file);
      EXPECT_EQ(*got->id, (FileId{st.st_dev, st.st_ino}));
    }
  }
  auto loop = ResolvePath(Path("loop-a"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "open " + Path("loop-a") + ": too many levels of symbolic links");
  auto no_folder = ResolvePath(Path("no-folder/state.json"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().Text(),
            "open " + Path("no-folder/state.json") + ": no such file or directory");
}

// A write error while the pieces come: by rename it reaches the source,
// which stops and returns it; in place it comes when the gathered whole is
// written. Either way the old contents stay.
TEST_F(TempDir, AWriteErrorFromPiecesKeepsTheOldContents) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "by rename");
    const std::string p = Path("state.json");
    const std::string other = Path("other-name.json");
    fs::remove(p);
    fs::remove(other);
    ASSERT_FALSE(ReplaceFile(p, "old").has_value());
    if (linked) fs::create_hard_link(p, other);
    auto where = ResolvePath(p);
    ASSERT_TRUE(where.has_value());
    Status err;
    {
      FileSizeLimit limit(16);
      ASSERT_TRUE(limit.ok());
      err = ReplaceFile(p, *where, PiecesThen({"0123456789", "0123456789", "more"}, std::nullopt));
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "write " + p + ": file too large");
    EXPECT_EQ(Slurp(p), "old");
    EXPECT_EQ(Entries(dir_), linked ? 2 : 1);
  }
}

// A symbolic link put in place of the file or of its folder after the path
// was resolved fails the replacement; a hard link to another file put in its
// place is replaced by a rename, not written through. The file the link
// points to is never touched.
TEST_F(TempDir, ReplaceFileRefusesLinksPutInPlaceAfterResolving) {
  fs::create_directory(Path("work"));
  const std::string p = Path("work/state.json");
  const std::string secret = Path("secret");
  std::ofstream(p) << "state";
  std::ofstream(secret) << "root only";
  auto where = ResolvePath(p);
  ASSERT_TRUE(where.has_value());

  fs::remove(p);
  fs::create_symlink(secret, p);
  auto err = ReplaceFile(p, *where, "overwritten");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "open " + p + ": too many levels of symbolic links");

  fs::remove(p);
  fs::create_hard_link(secret, p);
  err = ReplaceFile(p, *where, "written");
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Slurp(p), "written");
  EXPECT_EQ(Slurp(secret), "root only");
  EXPECT_EQ(Stat(secret).st_nlink, 1u);

  fs::remove(p);
  fs::rename(Path("work"), Path("moved"));
  fs::create_directory(Path("elsewhere"));
  fs::create_directory_symlink(Path("elsewhere"), Path("work"));
  err = ReplaceFile(p, *where, "overwritten");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "open " + p + ": not a directory");
  EXPECT_EQ(Entries(Path("elsewhere")), 0);
  EXPECT_EQ(Slurp(secret), "root only");
}

// The data goes to an anonymous temporary file that has no name until it is
// complete: a save killed while it writes leaves the old file whole and no
// temporary file beside it. The child is caught while its temporary file is
// still anonymous (/proc shows it as "#<inode> (deleted)").
TEST_F(TempDir, AKilledSaveLeavesNoTemporaryFile) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "the state before the save").has_value());
  const std::string anonymous_prefix = fs::canonical(dir_).string() + "/#";
  bool caught = false;
  for (std::size_t size : {std::size_t{32} << 20, std::size_t{128} << 20}) {
    const std::string data(size, 'd');
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(ReplaceFile(p, data).has_value() ? 1 : 0);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int status = 0;
    while (!caught && ::waitpid(pid, &status, WNOHANG) == 0) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(fds, ec)) {
        char target[PATH_MAX] = {};
        const ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target).starts_with(anonymous_prefix) &&
            std::string_view(target).ends_with(" (deleted)")) {
          ::kill(pid, SIGKILL);
          caught = true;
          break;
        }
      }
    }
    if (caught) ::waitpid(pid, &status, 0);
    if (caught) break;
  }
  ASSERT_TRUE(caught) << "the save ended before its temporary file was seen";
  EXPECT_EQ(Slurp(p), "the state before the save");
  EXPECT_EQ(Entries(dir_), 1) << "a killed save leaves no temporary file";
}

TEST_F(TempDir, ReadFileOfAMissingFileGivesTheSystemsCause) {
  auto missing = ReadFile(Path("nope.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + Path("nope.json") + ": no such file or directory");
}

TEST_F(TempDir, ReadFileReadsWhatHasNoSizeToTheEnd) {
  // A pipe has no size to go by: the room grows until the writer is done.
  const std::string p = Path("fifo");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const std::string data = Pattern(700000);
  std::thread writer([&] { std::ofstream(p, std::ios::binary) << data; });
  auto r = ReadFile(p);
  writer.join();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->size(), data.size());
  EXPECT_TRUE(*r == data);

  // A file the system sizes as empty although it is not.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(MemoryTest, ReleaseMemoryZeroesOnlyTheWholePagesInside) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> block(8 * page, 'x');
  // From the middle of one page to the middle of the fourth after it: the
  // three pages wholly inside read as zeros, the bytes around them are kept.
  char* const base = block.data() + page - reinterpret_cast<std::uintptr_t>(block.data()) % page;
  char* const from = base + page / 2;
  char* const to = base + 4 * page + page / 2;
  ReleaseMemory(from, static_cast<std::size_t>(to - from));
  for (char* c = block.data(); c < block.data() + block.size(); ++c) {
    const bool inside = c >= base + page && c < base + 4 * page;
    ASSERT_EQ(*c, inside ? '\0' : 'x') << "at " << (c - block.data());
  }
  ReleaseMemory(from, 1);  // less than a page: nothing
  EXPECT_EQ(*from, 'x');
  // The memory stays usable.
  std::fill(block.begin(), block.end(), 'y');
  EXPECT_EQ(block[2 * page], 'y');
}

TEST(HeapTest, ReserveHugeHeapGrowsTheHeapOnceAndKeepsItUsable) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only the C library's own allocator is readied";
#else
  // Less than a few huge pages: nothing is done.
  const std::size_t room = ::mallinfo2().keepcost;
  ReserveHugeHeap(1 << 20);
  EXPECT_EQ(::mallinfo2().keepcost, room);

  // Whatever room the heap had before (earlier tests free large blocks),
  // afterwards it has room for all that was asked.
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  ReserveHugeHeap(kBytes);
  EXPECT_GE(::mallinfo2().keepcost, kBytes);
  auto* const grown = static_cast<char*>(::sbrk(0));

  // The small allocations that follow come from that room, hold what is
  // written into them, and freeing them hands nothing back to the system.
  constexpr int kCount = 200000;  // about 12 MB
  std::vector<std::string*> held;
  for (int i = 0; i < kCount; ++i) {
    held.push_back(new std::string(40, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(static_cast<char*>(::sbrk(0)), grown) << "served from the reserved room";
  for (int i = 0; i < kCount; ++i) ASSERT_EQ((*held[i])[39], static_cast<char>('a' + i % 26));
  for (auto* p : held) delete p;
  EXPECT_EQ(static_cast<char*>(::sbrk(0)), grown);
#endif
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
  EXPECT_FALSE(err->Is(ErrOutputClosed()));
}

// A pipe whose reader has gone: with SIGPIPE ignored by the process start-up
// the write fails with an error that says so, and the process lives on.
TEST(WriteAllTest, AClosedReaderIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto err = WriteAll(fds[1], "a line nobody reads\n");
  ::close(fds[1]);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "write fd: broken pipe");
  EXPECT_TRUE(err->Is(ErrOutputClosed()));
}

// Run in a child that starts as a careless parent may leave it: descriptors
// 0-2 closed, SIGPIPE and SIGXFSZ at their default (ending the process).
TEST(PrepareProcessTest, OpensMissingStandardDescriptorsAndIgnoresTheKillingSignals) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    // The first free descriptor above 2 (the test runner may pass others).
    const int first_free = ::fcntl(1, F_DUPFD, 3);
    ::close(first_free);
    ::close(0);
    ::close(2);  // 1 stays open: only the missing ones are replaced
    const int out_before = ::fcntl(1, F_GETFD);
    PrepareProcess();
    int failures = 0;
    for (int fd : {0, 2}) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode))
        ++failures;
    }
    if (::fcntl(1, F_GETFD) != out_before) ++failures;
    if (::fcntl(first_free, F_GETFD) != -1) ++failures;  // nothing else left open
    for (int sig : {SIGPIPE, SIGXFSZ}) {
      struct sigaction sa {};
      if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) ++failures;
    }
    PrepareProcess();  // again: changes nothing
    if (::fcntl(first_free, F_GETFD) != -1) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child";
}

TEST(SocketPollerTest, ReportsReadySocketsByTagAndWakes) {
  auto poller = SocketPoller::Make();
  ASSERT_NE(poller, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketPoller::Event events[4];
  ASSERT_TRUE(poller->Watch(fds[0], true, false, 7));
  EXPECT_EQ(poller->Wait(0, events, 4), 0u) << "nothing to read yet";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_EQ(poller->Wait(1000, events, 4), 1u);
  EXPECT_EQ(events[0].tag, 7u);
  EXPECT_TRUE(events[0].in);
  EXPECT_FALSE(events[0].out);
  // Watching again changes interests and tag.
  ASSERT_TRUE(poller->Watch(fds[0], true, true, 9));
  ASSERT_EQ(poller->Wait(1000, events, 4), 1u);
  EXPECT_EQ(events[0].tag, 9u);
  EXPECT_TRUE(events[0].in && events[0].out);
  poller->Unwatch(fds[0]);
  EXPECT_EQ(poller->Wait(0, events, 4), 0u);
  // A wake from another thread ends a long wait with no events.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    poller->Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poller->Wait(10000, events, 4), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  waker.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SocketPollerTest, ADescriptorClosedWhileWatchedCanBeWatchedAgainUnderItsNumber) {
  auto poller = SocketPoller::Make();
  ASSERT_NE(poller, nullptr);
  SocketPoller::Event events[4];
  int first[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_TRUE(poller->Watch(first[0], true, false, 1));
  const int number = first[0];
  // Closed without Unwatch: it leaves the epoll set by itself.
  ::close(first[0]);
  ::close(first[1]);
  int second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  ASSERT_EQ(second[0], number) << "the system gives the lowest free number";
  ASSERT_TRUE(poller->Watch(second[0], true, false, 2));
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  ASSERT_EQ(poller->Wait(1000, events, 4), 1u);
  EXPECT_EQ(events[0].tag, 2u);
  // Unwatched, then watched again.
  poller->Unwatch(second[0]);
  EXPECT_EQ(poller->Wait(0, events, 4), 0u);
  ASSERT_TRUE(poller->Watch(second[0], true, false, 3));
  ASSERT_EQ(poller->Wait(1000, events, 4), 1u);
  EXPECT_EQ(events[0].tag, 3u);
  EXPECT_FALSE(poller->Watch(-1, true, false, 4));
  ::close(second[0]);
  ::close(second[1]);
}

// The zone rules of the moment asked for, not of now: winter and summer
// time of one zone, each second on its own although a thread keeps the last
// answer. Run in a child, which may change its zone.
TEST(ZoneAtTest, GivesTheOffsetAndNameOfThatMoment) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    int failures = 0;
    struct Case {
      std::int64_t sec;
      LocalZone want;
    };
    const Case cases[] = {
        {1700000000, {3600, "CET"}},   // 2023-11-14
        {1690000000, {7200, "CEST"}},  // 2023-07-22
        {1690000000, {7200, "CEST"}},  // the same second again
        {1679792399, {3600, "CET"}},   // 2023-03-26 01:59:59 UTC, the last second before
        {1679792400, {7200, "CEST"}},  // summer time begins
        {0, {3600, "CET"}},
    };
    for (const Case& c : cases) {
      if (ZoneAt(c.sec) != c.want) ++failures;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cases that gave another zone in the child";
}

TEST(NameThisThreadTest, NamesTheCallingThreadCutToTheLimit) {
  const auto name_of = [](std::string_view name) {
    std::string got;
    std::thread([&] {
      NameThisThread(name);
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
    }).join();
    return got;
  };
  EXPECT_EQ(name_of("http-loop-0"), "http-loop-0");
  EXPECT_EQ(name_of("a-name-longer-than-fifteen"), "a-name-longer-t");
}

// A failed connect reads as the call that failed, then the
// system's text in lower case.
TEST(ConnectErrorTextTest, ReadsAsTheGoClientWordsIt) {
  EXPECT_EQ(ConnectErrorText(ECONNREFUSED), "connect: connection refused");
  EXPECT_EQ(ConnectErrorText(ENETUNREACH), "connect: network is unreachable");
  EXPECT_EQ(ConnectErrorText(ETIMEDOUT), "connect: connection timed out");
  // A code the system has no text for still says what it is.
  EXPECT_EQ(ConnectErrorText(98765), "connect: unknown error 98765");
}

}  // namespace
}  // namespace goutils::platform
