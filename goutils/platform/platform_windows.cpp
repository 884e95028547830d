#include "goutils/platform/platform.h"
#include "goutils/platform/platform_parts.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <winioctl.h>
// windows.h maps ReplaceFile to ReplaceFileW; here the name is platform.h's.
#undef ReplaceFile

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace goutils::platform {
namespace {

// UTF-16 from UTF-8; ill-formed sequences become U+FFFD.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-8 from UTF-16; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
  }
  return s;
}

// The form of the absolute path `full` that the file functions take at any
// length: a long one gets the "\\?\" prefix, which lifts the limit of 260
// characters.
std::wstring Long(const std::wstring& full) {
  if (full.size() < 240 || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// `path` made absolute, "." and ".." removed, separators made "\".
std::optional<std::wstring> FullPath(const std::wstring& path, DWORD& err) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    err = ::GetLastError();
    return std::nullopt;
  }
  std::wstring out(n, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) {
    err = got == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW;
    return std::nullopt;
  }
  out.resize(got);
  return out;
}

// The form of `path` (UTF-8, absolute or not) that the file functions take.
std::wstring ApiPath(const std::string& path) {
  std::wstring w = Wide(path);
  if (w.size() < 240) return w;
  DWORD err = 0;
  auto full = FullPath(w, err);
  return full ? Long(*full) : w;
}

// The system's description of `err` as it writes it, without the line end
// that follows it; in English where the system has it, else in the user's
// language. Empty when the system has none.
std::string SystemText(DWORD err) {
  std::string s;
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n > 0 && text != nullptr) s = Narrow(std::wstring_view(text, n));
    if (text != nullptr) ::LocalFree(text);
    if (!s.empty()) break;
  }
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// The system's description of `err`, read like a POSIX cause: no trailing
// white space or final period, the first letter lower-cased.
std::string Cause(DWORD err) {
  std::string s = SystemText(err);
  const auto trim = [&s] {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
      s.pop_back();
    }
  };
  trim();
  if (!s.empty() && s.back() == '.') s.pop_back();
  trim();
  if (s.empty()) return "error " + std::to_string(err);
  return parts::LowerFirst(std::move(s));
}

errors::Error PathError(std::string_view op, std::string_view path, DWORD err) {
  return parts::MakePathError(op, path, Cause(err));
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (ok()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// The system handle behind the C runtime's descriptor `fd`; the standard
// handles for 0-2, so that a handle set with SetStdHandle is seen.
HANDLE HandleOf(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case kStdout:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case kStderr:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  }
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

bool OutputClosed(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA; }

// Writes all of `data` to `h` with WriteFile, looping on short writes.
errors::Status WriteHandle(HANDLE h, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (::WriteFile(h, data.data(), want, &wrote, nullptr) == 0) {
      const DWORD err = ::GetLastError();
      errors::Error e = PathError("write", path, err);
      if (OutputClosed(err)) return errors::Error::WithCause(e.Text(), ErrOutputClosed());
      return e;
    }
    data.remove_prefix(wrote);
  }
  return std::nullopt;
}

// Writes `data` (UTF-8) to the console `h` as UTF-16, so that the console
// shows it right whatever its code page.
errors::Status WriteToConsole(HANDLE h, std::string_view data, std::string_view path) {
  const std::wstring w = Wide(data);
  std::wstring_view rest = w;
  while (!rest.empty()) {
    std::size_t want = std::min<std::size_t>(rest.size(), 1u << 14);
    // A pair of surrogates goes out together.
    if (want < rest.size() && rest[want - 1] >= 0xD800 && rest[want - 1] <= 0xDBFF) --want;
    DWORD wrote = 0;
    if (::WriteConsoleW(h, rest.data(), static_cast<DWORD>(want), &wrote, nullptr) == 0) {
      return PathError("write", path, ::GetLastError());
    }
    if (wrote == 0) return PathError("write", path, ERROR_WRITE_FAULT);
    rest.remove_prefix(wrote);
  }
  return std::nullopt;
}

// The process start-up, run before every static initialiser of the program
// (priority 101 comes before the default of C++ initialisers).
[[gnu::constructor(101)]] void PrepareAtLoad() { PrepareProcess(); }

void NoThreadExitWork(void*) {}

}  // namespace

// The C++ runtime's registration of a destructor for the calling thread's
// thread_local objects (MinGW-w64's libstdc++).
extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

void PrepareProcess() {
  // A thread's thread_local objects are destroyed from one thread-exit key
  // and their storage is freed from another, in the order the keys were made.
  // The storage's key comes first when a thread touches any thread_local
  // before the first one with a destructor is made, and the destructors then
  // run on freed memory. Registering one (empty) destructor now, before any
  // thread_local is used, makes the destructors' key first.
  static const bool destructors_first =
      (__cxa_thread_atexit(NoThreadExitWork, nullptr, &__dso_handle), true);
  (void)destructors_first;
  static const DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    const HANDLE h = ::GetStdHandle(kStd[fd]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    // No handle inherited: the null device takes its place, so that what
    // is written there goes nowhere rather than failing.
    const HANDLE null = ::CreateFileW(
        L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) ::SetStdHandle(kStd[fd], null);
  }
  // The C runtime's own streams in binary mode: a line feed stays one byte.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

void SetArgs(int argc, char** argv) {
  // The narrow argv holds the text in the ANSI code page; the wide command
  // line holds every character.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide != nullptr) {
    args.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  }
  parts::ArgStore() = std::move(args);
}


bool IsTerminal(int fd) { return IsConsole(HandleOf(fd)); }

errors::Status WriteAll(int fd, std::string_view data) {
  // One lock for all writers: WriteFile and WriteConsoleW may split a long
  // write, and the parts of two writers must not interleave.
  static std::mutex mu;
  const std::string_view path =
      fd == kStdout ? "standard output" : fd == kStderr ? "standard error" : "handle";
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return PathError("write", path, ERROR_INVALID_HANDLE);
  std::lock_guard lock(mu);
  if (IsConsole(h)) return WriteToConsole(h, data, path);
  return WriteHandle(h, data, path);
}

namespace {

// Reads up to `n` bytes at `offset` of `h` into `into`, stopping early only at
// the end of the file; the bytes read, or the system's error.
std::expected<std::size_t, DWORD> ReadAt(HANDLE h, char* into, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD k = 0;
    if (::ReadFile(h, into + got, want, &k, &at) == 0) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return std::unexpected(err);
    }
    if (k == 0) break;
    got += k;
  }
  return got;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  Handle h(::CreateFileW(ApiPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.ok()) return errors::Fail(PathError("open", path, ::GetLastError()));
  std::size_t expected = 0;
  LARGE_INTEGER size{};
  const bool disk = ::GetFileType(h.get()) == FILE_TYPE_DISK;
  if (disk && ::GetFileSizeEx(h.get(), &size) != 0 && size.QuadPart > 0) {
    expected = static_cast<std::size_t>(size.QuadPart);
  }
  // Read straight into the string, sized from the file's size plus one byte,
  // so that a file of the size seen is read whole and its end is seen by a
  // second read; a file that grew makes the string grow by doubling.
  constexpr std::size_t kReadInParts = std::size_t{16} << 20;
  std::string out;
  std::size_t len = 0;
  for (std::size_t cap = std::max<std::size_t>(expected + 1, 1 << 16);; cap *= 2) {
    out.resize_and_overwrite(cap, [](char*, std::size_t n) { return n; });
    if (len == 0 && expected >= kReadInParts) {
      const HANDLE from = h.get();
      const auto n = parts::ReadStartInParts<DWORD>(
          out.data(), expected,
          [from](char* into, std::size_t k, std::uint64_t at) { return ReadAt(from, into, k, at); });
      if (!n) return errors::Fail(PathError("read", path, n.error()));
      len = *n;
    }
    while (len < out.size()) {
      // Positional on a disk file (the parallel reads moved the file
      // pointer); sequential on anything else.
      DWORD k = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - len, 1u << 30));
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(len));
      at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(len) >> 32);
      if (::ReadFile(h.get(), out.data() + len, want, &k, disk ? &at : nullptr) == 0) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_HANDLE_EOF && err != ERROR_BROKEN_PIPE) {
          return errors::Fail(PathError("read", path, err));
        }
        k = 0;
      }
      if (k == 0) {
        out.resize(len);
        return out;
      }
      len += k;
    }
  }
}

void AdviseHugePages(void*, std::size_t) {
  // Large pages on Windows need a privilege and memory allocated for them
  // from the start; ordinary memory cannot be moved to them.
}

void ReleaseMemory(void* data, std::size_t size) {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const auto page = static_cast<std::uintptr_t>(info.dwPageSize);
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  // The pages stay committed; their contents may be dropped instead of
  // written to the page file.
  if (end > begin) {
    (void)::VirtualAlloc(reinterpret_cast<void*>(begin), end - begin, MEM_RESET, PAGE_READWRITE);
  }
}

void ReserveHugeHeap(std::size_t) {
  // The process heap of Windows has no settings to match.
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder part of `path` and its last name ("" when it ends in a
// separator); the folder keeps a drive's root ("C:\").
std::pair<std::wstring, std::wstring> SplitPath(const std::wstring& path) {
  std::size_t at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  if (at == 0) {
    if (path.size() >= 2 && path[1] == L':') return {path.substr(0, 2), path.substr(2)};
    return {L".", path};
  }
  std::wstring dir = path.substr(0, at);
  // Keep the separator of a root (C:\ or \); drop any other trailing one.
  const bool root = dir.size() == 1 || (dir.size() == 3 && dir[1] == L':');
  if (!root) dir.pop_back();
  return {dir, path.substr(at)};
}

std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
  if (!dir.empty() && IsSeparator(dir.back())) return dir + name;
  return dir + L"\\" + name;
}

// The path the open handle `h` names, every link resolved, without the
// "\\?\" prefix ("\\?\UNC\server\share" becomes "\\server\share").
std::optional<std::wstring> FinalPath(HANDLE h, DWORD& err) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      err = ::GetLastError();
      return std::nullopt;
    }
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return out;
}

// Opens `path` for its attributes only; a folder too. With `follow` false, a
// last link is opened itself.
HANDLE OpenForInfo(const std::wstring& path, bool follow) {
  return ::CreateFileW(Long(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                       nullptr);
}

std::optional<FileId> IdOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Whether the open file `h` is a symbolic link (not another kind of
// reparse point, such as a folder's junction or a cloud file).
bool IsSymlink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) == 0) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}

// The identity of the file `path` names without following a last link;
// nullopt when there is none (or it is a link).
std::optional<FileId> IdOf(const std::wstring& path) {
  Handle h(OpenForInfo(path, false));
  if (!h.ok() || IsSymlink(h.get())) return std::nullopt;
  return IdOfHandle(h.get());
}

// Opens the folder `dir` that holds a file, following links and junctions.
// A folder that is missing, or no folder, fails as an open of a file in it
// would (ERROR_PATH_NOT_FOUND). `share` is the sharing granted to others.
HANDLE OpenFolder(const std::wstring& dir, DWORD share, DWORD& err) {
  HANDLE h = ::CreateFileW(Long(dir).c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) err = ERROR_PATH_NOT_FOUND;
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) != 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(h);
    err = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The folder `dir` that holds a file, resolved: absolute, every link and
// junction followed.
std::optional<std::wstring> RealFolder(const std::wstring& dir, DWORD& err) {
  Handle h(OpenFolder(dir, kShareAll, err));
  if (!h.ok()) return std::nullopt;
  return FinalPath(h.get(), err);
}

// A folder named itself, resolved.
std::optional<std::wstring> RealPath(const std::wstring& dir, DWORD& err) {
  Handle h(OpenForInfo(dir, true));
  if (!h.ok()) {
    err = ::GetLastError();
    return std::nullopt;
  }
  return FinalPath(h.get(), err);
}

}  // namespace

namespace {

// Where the symbolic link `link` (open, not followed) leads: its target as
// written, which may be relative to the link's folder.
std::optional<std::wstring> LinkTarget(HANDLE link, bool& relative, DWORD& err) {
  // The layout of a symbolic link's reparse data.
  struct SymlinkData {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset, substitute_length, print_offset, print_length;
    ULONG flags;
    WCHAR names[1];
  };
  constexpr ULONG kRelative = 1;  // SYMLINK_FLAG_RELATIVE
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                        static_cast<DWORD>(buf.size()), &got, nullptr) == 0) {
    err = ::GetLastError();
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const SymlinkData*>(buf.data());
  const std::size_t names_at = offsetof(SymlinkData, names);
  if (got < names_at || data->tag != IO_REPARSE_TAG_SYMLINK ||
      names_at + data->substitute_offset + data->substitute_length > got) {
    err = ERROR_INVALID_REPARSE_DATA;
    return std::nullopt;
  }
  relative = (data->flags & kRelative) != 0;
  std::wstring to(data->names + data->substitute_offset / sizeof(WCHAR),
                  data->substitute_length / sizeof(WCHAR));
  // An absolute target is an NT path: "\??\C:\x" or "\??\UNC\server\share\x".
  if (to.starts_with(L"\\??\\UNC\\")) {
    to = L"\\\\" + to.substr(8);
  } else if (to.starts_with(L"\\??\\")) {
    to = to.substr(4);
  }
  if (to.empty()) {
    err = ERROR_INVALID_REPARSE_DATA;
    return std::nullopt;
  }
  return to;
}

}  // namespace

errors::Result<ResolvedPath> ResolvePath(const std::string& path) {
  auto fail = [&](DWORD err) { return errors::Fail(PathError("open", path, err)); };
  DWORD err = 0;
  if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
  auto full = FullPath(Wide(path), err);
  if (!full) return fail(err);
  auto [dir, base] = SplitPath(*full);
  ResolvedPath r;
  if (base.empty()) {
    // A folder (or a drive's root): nothing of it is a link once resolved.
    auto whole = RealPath(*full, err);
    if (!whole) return fail(err);
    r.location = r.file = Narrow(*whole);
    r.id = IdOf(*whole);
    return r;
  }
  auto folder = RealFolder(dir, err);
  if (!folder) return fail(err);
  const std::wstring location = JoinPath(*folder, base);
  r.location = Narrow(location);
  // Follow the links one by one (as the system would, at most 63), each
  // target's folder resolved again, so that a link that leads nowhere still
  // names the file it would create.
  std::wstring file = location;
  for (int hops = 0;; ++hops) {
    Handle self(OpenForInfo(file, false));
    if (!self.ok() || !IsSymlink(self.get())) break;
    if (hops == 63) return fail(ERROR_CANT_RESOLVE_FILENAME);
    if (hops == 0) r.is_link = true;
    bool relative = false;
    auto to = LinkTarget(self.get(), relative, err);
    if (!to) return fail(err);
    if (relative) to = JoinPath(SplitPath(file).first, *to);
    auto to_full = FullPath(*to, err);
    if (!to_full) return fail(err);
    auto [to_dir, to_base] = SplitPath(*to_full);
    if (to_base.empty()) {
      auto whole = RealPath(*to_full, err);
      if (!whole) return fail(err);
      file = *whole;
      break;
    }
    auto to_folder = RealFolder(to_dir, err);
    if (!to_folder) return fail(err);
    file = JoinPath(*to_folder, to_base);
  }
  r.file = Narrow(file);
  r.id = IdOf(file);
  return r;
}

namespace {

// ".<name>.tmp-XXXXXX" with six random letters, the name cut so that the whole
// stays within the file system's limit on a name's length.
std::wstring TemporaryName(const std::wstring& base) {
  constexpr std::size_t kMaxBase = 255 - std::wstring_view(L"..tmp-XXXXXX").size();
  static constexpr wchar_t kLetters[] =
      L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The clock, the process, the thread and the last name mixed: a clash is
  // unlikely, and retried.
  static std::atomic<std::uint64_t> last{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^
                       (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                       (static_cast<std::uint64_t>(::GetCurrentThreadId()) << 16) ^
                       last.load(std::memory_order_relaxed);
  std::wstring name = L".";
  name.append(base, 0, kMaxBase).append(L".tmp-");
  for (int i = 0; i < 6; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    name.push_back(kLetters[(seed >> 33) % (sizeof kLetters / sizeof kLetters[0] - 1)]);
  }
  last.store(seed, std::memory_order_relaxed);
  return name;
}

// Writes all of `data` to the file `h` at its current position.
errors::Status WriteFileAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (::WriteFile(h, data.data(), want, &wrote, nullptr) == 0) {
      return PathError("write", path, ::GetLastError());
    }
    data.remove_prefix(wrote);
  }
  return std::nullopt;
}

// The whole contents `source` produces, gathered in memory piece by piece.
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

// The owner of the open file `h` (a copy); empty when it cannot be read.
std::vector<unsigned char> OwnerOf(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<unsigned char> out;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) == ERROR_SUCCESS &&
      owner != nullptr && ::IsValidSid(owner)) {
    const auto* bytes = static_cast<const unsigned char*>(owner);
    out.assign(bytes, bytes + ::GetLengthSid(owner));
  }
  if (sd != nullptr) ::LocalFree(sd);
  return out;
}

enum class ReplaceOutcome { kReplaced, kInPlace };

// What a rename must keep of the file it replaces.
struct Target {
  std::wstring dir, base;  // the folder (resolved) and the file's name in it
  DWORD attributes = 0;
  std::vector<unsigned char> owner;  // empty when unknown
};

// Replaces the file by renaming a temporary file with the contents over it:
// ReplaceFileW, which gives the new file the old one's access rules (its
// DACL), attributes, creation time and named streams, so that only the file
// index tells it from a file written in place. kInPlace, with nothing
// changed, when no temporary file can be made in the folder or it would get
// another owner (unless `must_rename`: then that is an error).
errors::Result<ReplaceOutcome> ReplaceByRename(const Target& target, bool must_rename,
                                               const std::string& path,
                                               const ContentSource& source) {
  auto in_place = [&]() -> errors::Result<ReplaceOutcome> {
    if (!must_rename) return ReplaceOutcome::kInPlace;
    return errors::Fail(errors::New(
        "replace " + path +
        ": a link to another file was put in its place and cannot be replaced; not written"));
  };
  const std::wstring file = Long(JoinPath(target.dir, target.base));
  std::wstring tmp_path;
  Handle tmp;
  // The file's own attributes from the start (ReplaceFileW merges them too,
  // but not everywhere: Wine does not), but for read-only, which the file
  // cannot have here.
  const DWORD attributes =
      target.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_path = Long(JoinPath(target.dir, TemporaryName(target.base)));
    tmp.reset(::CreateFileW(tmp_path.c_str(), GENERIC_WRITE | READ_CONTROL | DELETE, 0, nullptr,
                            CREATE_NEW, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    if (tmp.ok()) break;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    // A folder that may not be written, or a read-only medium: only an
    // in-place write can save the file.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) return in_place();
    return errors::Fail(PathError("create temporary file for", path, err));
  }
  if (!tmp.ok()) return errors::Fail(PathError("create temporary file for", path, ERROR_FILE_EXISTS));
  auto discard = [&] {
    tmp.reset();
    ::DeleteFileW(tmp_path.c_str());
  };
  auto fail = [&](errors::Error e) -> errors::Result<ReplaceOutcome> {
    discard();
    return errors::Fail(std::move(e));
  };
  if (!target.owner.empty() && OwnerOf(tmp.get()) != target.owner) {
    discard();
    return in_place();
  }
  // Marked for deletion while it is written, so that the system removes it
  // should the process end before it is complete (the mark is lifted once
  // it is): a killed save leaves no temporary file, but for the moments
  // between making the file and marking it, and between lifting the mark and
  // the replacement.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const bool marked = ::SetFileInformationByHandle(tmp.get(), FileDispositionInfo, &disposition,
                                                   sizeof disposition) != 0;
  if (auto err = source([&](std::string_view piece) {
        return WriteFileAll(tmp.get(), piece, path);
      })) {
    return fail(*err);
  }
  if (::FlushFileBuffers(tmp.get()) == 0) return fail(PathError("sync", path, ::GetLastError()));
  disposition.DeleteFile = FALSE;
  if (marked && ::SetFileInformationByHandle(tmp.get(), FileDispositionInfo, &disposition,
                                             sizeof disposition) == 0) {
    return fail(PathError("keep temporary file for", path, ::GetLastError()));
  }
  tmp.reset();
  if (::ReplaceFileW(file.c_str(), tmp_path.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr) != 0) {
    return ReplaceOutcome::kReplaced;
  }
  const DWORD err = ::GetLastError();
  if (err != ERROR_UNABLE_TO_MOVE_REPLACEMENT && err != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // Nothing changed (the file could not be opened or removed).
    return fail(PathError("replace", path, err));
  }
  // The old file is gone from its name (ReplaceFileW's own failure after it
  // moved the old file away); the new contents are only in the temporary
  // file, which a plain rename puts in place.
  if (::MoveFileExW(tmp_path.c_str(), file.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return ReplaceOutcome::kReplaced;
  }
  const DWORD move_err = ::GetLastError();
  return errors::Fail(errors::New("replace " + path + ": " + Cause(move_err) +
                                  "; the new contents are kept in " + Narrow(tmp_path)));
}

// Writes `data` over the open file `h` from its start and cuts it to that
// length. A full disk is reported before the file is touched.
errors::Status WriteInPlace(HANDLE h, const std::string& path,
                            std::span<const std::string_view> data) {
  std::size_t size = 0;
  for (const std::string_view piece : data) size += piece.size();
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  if (disk) {
    // The room is reserved first; the length stays as it is.
    LARGE_INTEGER now{};
    FILE_ALLOCATION_INFO alloc{};
    alloc.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (::GetFileSizeEx(h, &now) != 0 && static_cast<std::size_t>(now.QuadPart) < size &&
        ::SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc) == 0) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL || err == ERROR_NOT_ENOUGH_QUOTA) {
        return PathError("write", path, err);
      }
    }
    LARGE_INTEGER zero{};
    if (::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) == 0) {
      return PathError("seek", path, ::GetLastError());
    }
  }
  for (const std::string_view piece : data) {
    if (auto err = WriteFileAll(h, piece, path)) return err;
  }
  if (!disk) return std::nullopt;
  if (::SetEndOfFile(h) == 0) return PathError("truncate", path, ::GetLastError());
  if (::FlushFileBuffers(h) == 0) return PathError("sync", path, ::GetLastError());
  return std::nullopt;
}

// Opens `file` for reading and writing without following a last link,
// creating it when missing; `created` says whether this call made it.
HANDLE OpenOrCreate(const std::wstring& file, bool& created) {
  for (;;) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, kShareAll,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      created = false;
      return h;
    }
    h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, kShareAll, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) {
      created = h != INVALID_HANDLE_VALUE;
      return h;
    }
    // Made by someone else in between: open that one.
  }
}

// Removes the file `file` if it is still the file `id`.
void RemoveIfStill(const std::wstring& file, const FileId& id) {
  Handle h(::CreateFileW(file.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok() || IdOfHandle(h.get()) != id) return;
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
}

// Whether two resolved paths name the same place (names on Windows do not
// tell case apart).
bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

errors::Status parts::Replace(const std::string& path, const ResolvedPath& where,
                              const ContentSource& source, const std::string_view* whole) {
  Target target;
  std::tie(target.dir, target.base) = SplitPath(Wide(where.file));
  if (target.base.empty()) return PathError("open", path, ERROR_ACCESS_DENIED);
  // The folder is held open, and may not be renamed or removed meanwhile
  // (no delete sharing), once it is seen to be the folder resolved: a link
  // put in its place since cannot redirect the write.
  DWORD err = 0;
  Handle folder(OpenFolder(target.dir, FILE_SHARE_READ | FILE_SHARE_WRITE, err));
  if (!folder.ok()) return PathError("open", path, err);
  const auto folder_now = FinalPath(folder.get(), err);
  if (!folder_now) return PathError("open", path, err);
  if (!SamePath(*folder_now, target.dir)) {
    return errors::New("open " + path + ": its folder was replaced by a link; not written");
  }
  const std::wstring file = Long(JoinPath(target.dir, target.base));
  bool created = false;
  Handle h(OpenOrCreate(file, created));
  if (!h.ok()) return PathError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) {
    return PathError("stat", path, ::GetLastError());
  }
  if (IsSymlink(h.get())) {
    return errors::New("open " + path + ": a symbolic link was put in its place; not written");
  }
  const FileId id{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  target.attributes = info.dwFileAttributes;
  target.owner = OwnerOf(h.get());
  // When the contents cannot be produced, a file made here for them goes
  // again, if it is still the one made.
  auto unmake = [&](errors::Error e) -> errors::Status {
    if (created) {
      h.reset();
      RemoveIfStill(file, id);
    }
    return e;
  };
  const bool regular = ::GetFileType(h.get()) == FILE_TYPE_DISK &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A hard link to another file put in place of the one resolved: writing
  // into it would change that other file.
  const bool swapped_for_a_link = regular && info.nNumberOfLinks > 1 && where.id && *where.id != id;
  const ContentSource one_piece = [whole](const ContentWriter& write) { return write(*whole); };
  if (swapped_for_a_link || (regular && info.nNumberOfLinks == 1)) {
    // The rename replaces a file that no handle of this call holds.
    h.reset();
    auto replaced = ReplaceByRename(target, swapped_for_a_link, path,
                                    whole != nullptr ? one_piece : source);
    if (!replaced) return unmake(replaced.error());
    if (*replaced == ReplaceOutcome::kReplaced) return std::nullopt;
    bool again = false;
    h.reset(OpenOrCreate(file, again));
    if (!h.ok()) return PathError("open", path, ::GetLastError());
    if (IdOfHandle(h.get()) != id) {
      return errors::New("open " + path + ": it was replaced by another file meanwhile; not written");
    }
  }
  if (whole != nullptr) return WriteInPlace(h.get(), path, {whole, 1});
  // In place, the file is touched only once all its contents are there.
  auto all = Gather(source);
  if (!all) return unmake(all.error());
  const std::vector<std::string_view> pieces(all->begin(), all->end());
  return WriteInPlace(h.get(), path, pieces);
}

errors::Status CheckReplaceFile(const std::string& path, const ResolvedPath& where) {
  // The first steps of parts::Replace, up to the open of the file, without
  // creating it.
  const auto [dir, base] = SplitPath(Wide(where.file));
  if (base.empty()) return PathError("open", path, ERROR_ACCESS_DENIED);
  DWORD err = 0;
  Handle folder(OpenFolder(dir, FILE_SHARE_READ | FILE_SHARE_WRITE, err));
  if (!folder.ok()) return PathError("open", path, err);
  const auto folder_now = FinalPath(folder.get(), err);
  if (!folder_now) return PathError("open", path, err);
  if (!SamePath(*folder_now, dir)) {
    return errors::New("open " + path + ": its folder was replaced by a link; not written");
  }
  const std::wstring file = Long(JoinPath(dir, base));
  Handle h(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, kShareAll,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    err = ::GetLastError();
    // Missing: the save creates it.
    if (err == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return PathError("open", path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) == 0) {
    return PathError("stat", path, ::GetLastError());
  }
  if (IsSymlink(h.get())) {
    return errors::New("open " + path + ": a symbolic link was put in its place; not written");
  }
  // Windows refuses to open a read-only file for writing, and to replace
  // it: the open's error, also where the open above succeeded all the same.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return PathError("open", path, ERROR_ACCESS_DENIED);
  }
  return std::nullopt;
}

std::string ConnectErrorText(long code) {
  // Go's words: the name of the call (ConnectEx) and the system's text for
  // the code, or "winapi error #<code>" (syscall.Errno's Error).
  std::string text = SystemText(static_cast<DWORD>(code));
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return "connectex: " + text;
}

std::uint64_t RaiseOpenFileLimit() {
  // Sockets and file handles on Windows have no per-process limit to raise.
  return std::uint64_t{1} << 20;
}

std::unique_ptr<SocketPoller> SocketPoller::Make() {
  // None here: the event loop waits with libcurl's own poll.
  return nullptr;
}

LocalZone parts::ZoneOf(std::int64_t unix_seconds) {
  LocalZone found{0, "UTC"};
  // 100-nanosecond units since 1601-01-01 UTC.
  constexpr std::int64_t kTicks = 10000000;
  constexpr std::int64_t kFrom1601 = 11644473600;
  if (unix_seconds < -kFrom1601 || unix_seconds > (std::int64_t{1} << 40)) return found;
  const auto ticks = static_cast<std::uint64_t>((unix_seconds + kFrom1601) * kTicks);
  const FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (::FileTimeToSystemTime(&utc_file, &utc) == 0 ||
      ::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
    return found;
  }
  // The zone's rules for that year (they change over the years), daylight
  // saving left out where the user turned it off.
  TIME_ZONE_INFORMATION rules{};
  if (::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules) == 0 &&
      ::GetTimeZoneInformation(&rules) == TIME_ZONE_ID_INVALID) {
    return found;
  }
  if (zone.DynamicDaylightTimeDisabled) {
    rules.StandardDate = SYSTEMTIME{};
    rules.DaylightDate = SYSTEMTIME{};
  }
  SYSTEMTIME local{};
  FILETIME local_file{};
  if (::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local) == 0 ||
      ::SystemTimeToFileTime(&local, &local_file) == 0) {
    found.utc_offset = static_cast<std::int32_t>(-rules.Bias * 60);
  } else {
    const std::uint64_t local_ticks =
        (static_cast<std::uint64_t>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime;
    found.utc_offset = static_cast<std::int32_t>(
        (static_cast<std::int64_t>(local_ticks) - static_cast<std::int64_t>(ticks)) / kTicks);
  }
  // Windows names its zones ("W. Europe Standard Time") but has no
  // abbreviations for them: the offset stands for the zone, but for a zone
  // that is UTC all year, which is called so.
  const bool daylight_saving = rules.DaylightDate.wMonth != 0 && rules.DaylightBias != rules.StandardBias;
  const bool always_utc = rules.Bias + rules.StandardBias == 0 &&
                          (!daylight_saving || rules.Bias + rules.DaylightBias == 0);
  if (!(always_utc && found.utc_offset == 0)) found.name.clear();
  return found;
}

void NameThisThread(std::string_view name) {
  // Looked up at run time: older systems lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), Wide(name).c_str());
}

namespace {

struct StopWatch {
  std::mutex mu;  // one call of on_stop at a time, as with the POSIX signal thread
  std::function<void(int)> on_stop;
};

StopWatch& Stops() {
  static StopWatch* const watch = new StopWatch;  // used until the process ends
  return *watch;
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = 2;  // SIGINT
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = 15;  // SIGTERM
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(Stops().mu);
    try {
      if (Stops().on_stop) Stops().on_stop(signal);
    } catch (...) {
      // Out of memory while stopping, for one: the next event tries again.
    }
  }
  if (signal == 15) {
    // Returning would end the process at once; it ends when the program
    // has finished (or when the system's grace period runs out).
    for (;;) ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void WatchStopSignals(std::function<void(int)> on_stop) {
  {
    std::lock_guard lock(Stops().mu);
    Stops().on_stop = std::move(on_stop);
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

}  // namespace goutils::platform
