#include "goutils/platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace goutils::platform {
namespace {

std::vector<std::string>& ArgStore() {
  static std::vector<std::string> args;
  return args;
}

// strerror with a lower-case first letter, as the platform's own tools print it.
std::string Cause(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

errors::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(Cause(err));
  return errors::New(std::move(text));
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
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The file that is really written: a symlink is followed to its final target.
std::string ResolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
  }
  return path;
}

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void SetArgs(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  ArgStore() = std::move(args);
}

void SetArgs(std::vector<std::string> args) { ArgStore() = std::move(args); }

const std::vector<std::string>& Args() { return ArgStore(); }

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

errors::Status WriteAll(int fd, std::string_view data) {
  return WriteFd(fd, data, fd == kStdout ? "/dev/stdout" : fd == kStderr ? "/dev/stderr" : "fd");
}

errors::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errors::Fail(PathError("open", path, errno));
  struct stat st {};
  std::string out;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

errors::Status ReplaceFile(const std::string& path, std::string_view data) {
  // Opening the target for writing first gives the file system's own error
  // (read-only file, missing folder) exactly as an in-place write would, and
  // creates the file when it does not exist. Nothing is truncated here.
  {
    Fd probe(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (probe.get() < 0) return PathError("open", path, errno);
  }
  const std::string target = ResolveTarget(path);
  struct stat st {};
  mode_t mode = 0666;
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  // ".<name>.tmp-XXXXXX", with the name cut so the whole stays within the
  // file system's limit on a name's length.
  constexpr std::size_t kMaxBase = 255 - std::string_view("..tmp-XXXXXX").size();
  auto slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kMaxBase) base.resize(kMaxBase);
  std::string tmpl = DirName(target) + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd tmp(::mkostemp(name.data(), O_CLOEXEC));
  if (tmp.get() < 0) {
    // No temporary file beside the target (a folder that is not writable, a
    // full disk): fail rather than rewrite the target in place, which could
    // leave it half-written.
    return PathError("create temporary file for", path, errno);
  }
  const std::string tmp_path(name.data());
  auto fail = [&](errors::Error e) -> errors::Status {
    ::unlink(tmp_path.c_str());
    return e;
  };
  // Keep the owner where we may (a privileged caller rewriting another user's
  // file); an unprivileged caller cannot change it and keeps its own.
  if (existed) (void)!::fchown(tmp.get(), st.st_uid, st.st_gid);
  if (::fchmod(tmp.get(), mode) != 0) return fail(PathError("chmod", tmp_path, errno));
  if (auto err = WriteFd(tmp.get(), data, path)) return fail(*err);
  if (::fsync(tmp.get()) != 0) return fail(PathError("sync", path, errno));
  if (::close(tmp.release()) != 0) return fail(PathError("close", path, errno));
  if (::rename(tmp_path.c_str(), target.c_str()) != 0)
    return fail(PathError("rename", path, errno));
  // Make the rename itself durable.
  Fd dir(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return std::nullopt;
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(rl.rlim_cur);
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
      cb(sig);
    }
  }).detach();
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace goutils::platform
