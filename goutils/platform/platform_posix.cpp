#include "goutils/platform/platform.h"
#include "goutils/platform/platform_parts.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace goutils::platform {
namespace {

// strerror with a lower-case first letter, as the platform's own tools print it.
std::string Cause(int err) { return parts::LowerFirst(std::strerror(err)); }

errors::Error PathError(std::string_view op, std::string_view path, int err) {
  return parts::MakePathError(op, path, Cause(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes the descriptor held and takes `fd` instead.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Writes all of `data`, looping on short writes and EINTR; an error names
// the file as `path`.
errors::Status WriteFd(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      errors::Error err = PathError("write", path, errno);
      if (errno == EPIPE) return errors::Error::WithCause(err.Text(), ErrOutputClosed());
      return err;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The whole contents `source` produces, gathered in memory piece by piece
// (pieces are not joined: that would copy them once more).
errors::Result<std::vector<std::string>> Gather(const ContentSource& source) {
  std::vector<std::string> all;
  if (auto err = source([&](std::string_view piece) -> errors::Status {
        if (!piece.empty()) all.emplace_back(piece);
        return std::nullopt;
      })) {
    return errors::Fail(*err);
  }
  return all;
}

// The folder part of `path` ("." when it has none) and its last name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// `dir` resolved by realpath(3); `errno` is set when that fails.
std::optional<std::string> RealPath(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The identity of the file `path` names without following a last link;
// nullopt when there is none (or it is a link).
std::optional<FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens the absolute folder `dir`, which holds no symbolic link, one name at a
// time without following any link, so that a folder swapped for a link on the
// way fails the open. Returns -1 with errno set on failure.
int OpenFolderNoLinks(const std::string& dir) {
  Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  std::size_t at = 1;
  while (at < dir.size()) {
    std::size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    const int next =
        ::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    fd.reset(next);
  }
  return fd.release();
}

// ".<name>.tmp-XXXXXX" with six random letters, the name cut so that the whole
// stays within the file system's limit on a name's length.
std::string TemporaryName(const std::string& base) {
  constexpr std::size_t kMaxBase = 255 - std::string_view("..tmp-XXXXXX").size();
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy source: the clock and the address space still make clashes
    // unlikely, and a clash is retried.
    const auto seed =
        static_cast<std::uint64_t>(::clock()) ^ reinterpret_cast<std::uintptr_t>(&base);
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] = static_cast<unsigned char>(seed >> (8 * i));
  }
  std::string name = ".";
  name.append(base, 0, kMaxBase).append(".tmp-");
  for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
  return name;
}

// A temporary file in a folder: anonymous (no name until linked) or named.
struct TempFile {
  Fd fd{-1};
  std::string name;  // empty while anonymous
};

// Makes a temporary file in the folder `dir`: anonymous where the file system
// offers O_TMPFILE, else named. Returns false with errno set on failure.
bool CreateTemp(int dir, const std::string& base, TempFile& tmp) {
  const int anonymous = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (anonymous >= 0) {
    tmp.fd.reset(anonymous);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName(base);
    const int named =
        ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named >= 0) {
      tmp.fd.reset(named);
      tmp.name = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the anonymous temporary file a temporary name in `dir`. Linking an
// open file by descriptor needs a privilege (AT_EMPTY_PATH); without it the
// file is linked through /proc/self/fd.
bool LinkTemp(int dir, const std::string& base, TempFile& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName(base);
    int rc = ::linkat(tmp.fd.get(), "", dir, name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && errno != EEXIST) {
      const std::string proc = "/proc/self/fd/" + std::to_string(tmp.fd.get());
      rc = ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) {
      tmp.name = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void DiscardTemp(int dir, TempFile& tmp) {
  if (!tmp.name.empty()) ::unlinkat(dir, tmp.name.c_str(), 0);
  tmp.name.clear();
}

// Gives the temporary file the target's owner, group and permission bits;
// false when that cannot be done (the result would differ from writing in place).
bool TakeOverIdentity(int tmp, const struct stat& target) {
  struct stat st {};
  if (::fstat(tmp, &st) != 0) return false;
  if ((st.st_uid != target.st_uid || st.st_gid != target.st_gid) &&
      ::fchown(tmp, target.st_uid, target.st_gid) != 0) {
    return false;
  }
  // After the owner: changing it clears the set-user-ID and set-group-ID bits.
  return ::fchmod(tmp, target.st_mode & 07777) == 0;
}

// Makes the folder's entries (the rename) durable; failures change nothing.
void SyncFolder(int dir) {
  Fd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() >= 0) ::fsync(readable.get());
}

enum class ReplaceOutcome { kReplaced, kInPlace };

// Replaces the file `base` in `dir`, whose status is `st`, by a rename.
// kInPlace, with nothing changed, where the rename could be told from writing
// in place, unless `must_rename` (the file may not be written in place: then
// that is an error); an error when the temporary file cannot be made or written.
errors::Result<ReplaceOutcome> ReplaceByRename(int dir, const std::string& base,
                                               const struct stat& st, bool must_rename,
                                               const std::string& path,
                                               const ContentSource& source) {
  auto in_place = [&]() -> errors::Result<ReplaceOutcome> {
    if (!must_rename) return ReplaceOutcome::kInPlace;
    return errors::Fail(errors::New(
        "replace " + path +
        ": a link to another file was put in its place and cannot be replaced; not written"));
  };
  if (!must_rename && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) return in_place();
  TempFile tmp;
  if (!CreateTemp(dir, base, tmp)) {
    // A folder that may not be written, or a read-only file system: only an
    // in-place write can save the file.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return in_place();
    return errors::Fail(PathError("create temporary file for", path, errno));
  }
  auto fail = [&](errors::Error e) -> errors::Result<ReplaceOutcome> {
    DiscardTemp(dir, tmp);
    return errors::Fail(std::move(e));
  };
  if (!TakeOverIdentity(tmp.fd.get(), st)) {
    DiscardTemp(dir, tmp);
    return in_place();
  }
  // Each piece's writeback to the disk is started as soon as it is written,
  // so that it runs while the next piece is produced and the fsync below
  // waits only for the last one. A failure there only loses the head start.
  off_t written = 0;
  const ContentWriter write = [&](std::string_view piece) -> errors::Status {
    if (auto err = WriteFd(tmp.fd.get(), piece, path)) return err;
    (void)::sync_file_range(tmp.fd.get(), written, static_cast<off_t>(piece.size()),
                            SYNC_FILE_RANGE_WRITE);
    written += static_cast<off_t>(piece.size());
    return std::nullopt;
  };
  if (auto err = source(write)) return fail(*err);
  if (::fsync(tmp.fd.get()) != 0) return fail(PathError("sync", path, errno));
  if (tmp.name.empty() && !LinkTemp(dir, base, tmp)) return fail(PathError("link", path, errno));
  if (::renameat(dir, tmp.name.c_str(), dir, base.c_str()) != 0) {
    return fail(PathError("rename", path, errno));
  }
  SyncFolder(dir);
  return ReplaceOutcome::kReplaced;
}

// Writes `data` over the open file `fd` from its start and cuts it to that
// length. Failures that can be foreseen (the file-size limit, a full disk)
// are reported before the file is touched.
errors::Status WriteInPlace(int fd, const struct stat& st, const std::string& path,
                            std::span<const std::string_view> data) {
  if (!S_ISREG(st.st_mode)) {
    for (const std::string_view piece : data) {
      if (auto err = WriteFd(fd, piece, path)) return err;
    }
    return std::nullopt;
  }
  std::size_t size = 0;
  for (const std::string_view piece : data) size += piece.size();
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return PathError("write", path, EFBIG);
  }
  // Reserve the blocks without changing the file's length; a file system
  // without reservations (EOPNOTSUPP) is written all the same.
  if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    return PathError("write", path, errno);
  }
  for (const std::string_view piece : data) {
    if (auto err = WriteFd(fd, piece, path)) return err;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return PathError("truncate", path, errno);
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return std::nullopt;
}

}  // namespace

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so /dev/null lands on `fd`.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}


bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

errors::Status WriteAll(int fd, std::string_view data) {
  return WriteFd(fd, data, fd == kStdout ? "/dev/stdout" : fd == kStderr ? "/dev/stderr" : "fd");
}

namespace {
// Asks for huge pages for a large untouched buffer of this process's own, so
// that filling it faults once per 2 MiB instead of once per page (a 40 MB
// state file: 20 faults instead of 10,000). Only this buffer is affected.
void AdviseHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errors::Fail(PathError("open", path, errno));
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // Read straight into the string, sized from fstat plus one byte, so that a
  // file of the size seen is read whole by one read(2) and its end is seen by
  // a second one; a file that grew (or one fstat cannot size, like a pipe)
  // makes the string grow by doubling.
  std::string out;
  std::size_t len = 0;
  for (std::size_t cap = std::max<std::size_t>(expected + 1, 1 << 16);; cap *= 2) {
    out.resize_and_overwrite(cap, [](char*, std::size_t n) { return n; });
    AdviseHugePages(out.data(), out.size());
    while (len < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(PathError("read", path, errno));
      }
      if (n == 0) {
        out.resize(len);
        return out;
      }
      len += static_cast<std::size_t>(n);
    }
  }
}

void ReleaseMemory(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

errors::Result<ResolvedPath> ResolvePath(const std::string& path) {
  auto fail = [&](int err) { return errors::Fail(PathError("open", path, err)); };
  auto [dir, base] = SplitPath(path);
  ResolvedPath r;
  if (base.empty() || base == "." || base == "..") {
    // A folder: nothing of it is a link once resolved.
    auto whole = RealPath(path);
    if (!whole) return fail(errno);
    r.location = r.file = *whole;
    r.id = IdOf(r.file);
    return r;
  }
  auto folder = RealPath(dir);
  if (!folder) return fail(errno);
  r.location = JoinPath(*folder, base);
  r.file = r.location;
  // Follow the links one by one (as the kernel would, at most 40), each
  // target's folder resolved again, so that a dangling link still names the
  // file it would create.
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(r.file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) return fail(ELOOP);
    if (hops == 0) r.is_link = true;
    std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(r.file.c_str(), to.data(), to.size());
    if (n < 0) return fail(errno);
    to.resize(static_cast<std::size_t>(n));
    if (to.empty()) return fail(ENOENT);
    if (to[0] != '/') to = JoinPath(SplitPath(r.file).first, to);
    auto [to_dir, to_base] = SplitPath(to);
    auto to_folder = RealPath(to_dir);
    if (!to_folder) return fail(errno);
    if (to_base.empty() || to_base == "." || to_base == "..") {
      auto whole = RealPath(to);
      if (!whole) return fail(errno);
      r.file = *whole;
      break;
    }
    r.file = JoinPath(*to_folder, to_base);
  }
  r.id = IdOf(r.file);
  return r;
}

namespace {

// Opens the file `base` in `dir` for reading and writing, creating it when
// missing; `created` says whether this call made it.
int OpenOrCreate(int dir, const std::string& base, bool& created) {
  for (;;) {
    const int fd = ::openat(dir, base.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    const int made =
        ::openat(dir, base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made >= 0 || errno != EEXIST) {
      created = made >= 0;
      return made;
    }
    // Made by someone else in between: open that one.
  }
}

}  // namespace

errors::Status parts::Replace(const std::string& path, const ResolvedPath& where,
                              const ContentSource& source, const std::string_view* whole) {
  auto [dir_path, base] = SplitPath(where.file);
  if (base.empty()) return PathError("open", path, EISDIR);
  Fd dir(OpenFolderNoLinks(dir_path));
  if (dir.get() < 0) return PathError("open", path, errno);
  bool created = false;
  Fd file(OpenOrCreate(dir.get(), base, created));
  if (file.get() < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return PathError("stat", path, errno);
  // When the contents cannot be produced, a file made here for them goes
  // again, if it is still the one made.
  auto unmake = [&, base = base](errors::Error err) -> errors::Status {
    struct stat now {};
    if (created && ::fstatat(dir.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      ::unlinkat(dir.get(), base.c_str(), 0);
    }
    return err;
  };
  // A hard link to another file put in place of the one resolved: writing
  // into it would change that other file.
  const bool swapped_for_a_link = S_ISREG(st.st_mode) && st.st_nlink > 1 && where.id &&
                                  *where.id != FileId{static_cast<std::uint64_t>(st.st_dev),
                                                      static_cast<std::uint64_t>(st.st_ino)};
  const ContentSource one_piece = [whole](const ContentWriter& write) { return write(*whole); };
  auto replaced = ReplaceByRename(dir.get(), base, st, swapped_for_a_link, path,
                                  whole != nullptr ? one_piece : source);
  if (!replaced) return unmake(replaced.error());
  if (*replaced == ReplaceOutcome::kReplaced) return std::nullopt;
  if (whole != nullptr) return WriteInPlace(file.get(), st, path, {whole, 1});
  // In place, the file is touched only once all its contents are there.
  auto all = Gather(source);
  if (!all) return unmake(all.error());
  const std::vector<std::string_view> pieces(all->begin(), all->end());
  return WriteInPlace(file.get(), st, path, pieces);
}

errors::Status CheckReplaceFile(const std::string& path, const ResolvedPath& where) {
  // The first steps of parts::Replace, up to the open of the file, without
  // its O_CREAT. O_NONBLOCK: a FIFO or device is not waited for; O_NOCTTY:
  // a terminal does not become the process's own.
  auto [dir_path, base] = SplitPath(where.file);
  if (base.empty()) return PathError("open", path, EISDIR);
  Fd dir(OpenFolderNoLinks(dir_path));
  if (dir.get() < 0) return PathError("open", path, errno);
  Fd file(
      ::openat(dir.get(), base.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() >= 0) return std::nullopt;
  const int err = errno;
  // Missing: the save creates it. Would block (a FIFO without a peer, a
  // lease held by another process): only the save itself can tell.
  if (err == ENOENT || err == EWOULDBLOCK || err == EAGAIN) return std::nullopt;
  return PathError("open", path, err);
}

std::string ConnectErrorText(long code) {
  char buf[256];
  // GNU's strerror_r: the text, in `buf` or static (thread-safe either way).
  std::string text = ::strerror_r(static_cast<int>(code), buf, sizeof buf);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "connect: " + text;
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20
                                      : static_cast<std::uint64_t>(rl.rlim_cur);
}

namespace {

class EpollPoller final : public SocketPoller {
 public:
  EpollPoller(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}
  ~EpollPoller() override {
    ::close(epoll_fd_);
    ::close(wake_fd_);
  }
  EpollPoller(const EpollPoller&) = delete;
  EpollPoller& operator=(const EpollPoller&) = delete;

  bool Watch(int fd, bool in, bool out, std::uintptr_t tag) override {
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<std::uint64_t>(tag) + 1;  // 0 is the wake-up
    // One call in the usual case: added when it is not known to be watched,
    // else changed. A descriptor closed while watched leaves the epoll set by
    // itself, so either guess can be wrong once; then the other call serves.
    const auto at = static_cast<std::size_t>(fd);
    const bool known = at < watched_.size() && watched_[at];
    bool done = epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
    if (!done && errno == (known ? ENOENT : EEXIST)) {
      done = epoll_ctl(epoll_fd_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
    }
    if (done) {
      try {
        if (at >= watched_.size()) watched_.resize(at + 1, false);
        watched_[at] = true;
      } catch (...) {
        // Not noted: the next Watch of it takes two calls.
      }
    }
    return done;
  }

  void Unwatch(int fd) override {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    if (fd >= 0 && static_cast<std::size_t>(fd) < watched_.size())
      watched_[static_cast<std::size_t>(fd)] = false;
  }

  std::size_t Wait(int timeout_ms, Event* out, std::size_t max) override {
    epoll_event events[64];
    const int room = static_cast<int>(std::min<std::size_t>(max, 64));
    const int n = epoll_wait(epoll_fd_, events, room, timeout_ms);
    std::size_t filled = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      Event& e = out[filled++];
      e.tag = static_cast<std::uintptr_t>(events[i].data.u64 - 1);
      e.in = (events[i].events & EPOLLIN) != 0;
      e.out = (events[i].events & EPOLLOUT) != 0;
      e.err = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0;
    }
    return filled;
  }

  void Wake() override {
    const std::uint64_t one = 1;
    // A full counter already wakes the poller, so a failed write loses nothing.
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  const int epoll_fd_;
  const int wake_fd_;
  std::vector<bool> watched_;  // by descriptor: in the epoll set, as far as known
};

}  // namespace

std::unique_ptr<SocketPoller> SocketPoller::Make() {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return nullptr;
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    return nullptr;
  }
  try {
    return std::make_unique<EpollPoller>(epoll_fd, wake_fd);
  } catch (...) {
    ::close(epoll_fd);
    ::close(wake_fd);
    return nullptr;
  }
}

LocalZone parts::ZoneOf(std::int64_t unix_seconds) {
  // Reads the zone rules once, before any concurrent localtime_r.
  [[maybe_unused]] static const bool zone_ready = (::tzset(), true);
  const time_t sec = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (::localtime_r(&sec, &local) == nullptr) return LocalZone{0, "UTC"};
  return LocalZone{static_cast<std::int32_t>(local.tm_gmtoff),
                   local.tm_zone != nullptr ? local.tm_zone : ""};
}

void NameThisThread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

void WatchStopSignals(std::function<void(int)> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cb = std::move(on_stop)]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      try {
        cb(sig);
      } catch (...) {
        // Out of memory while stopping, for one: the next signal tries again.
      }
    }
  }).detach();
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace goutils::platform
