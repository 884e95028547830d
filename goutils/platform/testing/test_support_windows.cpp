// Test support on Windows: CreateProcessW with pipes, CreateDirectoryW, the
// C runtime's descriptors over Win32 handles, SetStdHandle.
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "goutils/platform/testing/test_support.h"

namespace goutils::platform::testing {
namespace {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(code);
  if (n > 0 && text != nullptr) {
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
    message = Narrow(w);
  }
  if (text != nullptr) ::LocalFree(text);
  return message;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + SystemMessage(::GetLastError()));
}

// One argument as the C runtime's command-line parser (CommandLineToArgvW)
// reads it back: quoted when it holds white space or a quote, backslashes
// doubled only before a quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The current environment with `env` added (names compare without case, as
// Windows compares them), as a block for CreateProcessW.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [k, v] : env) added.emplace_back(Wide(k), Wide(v));
  std::wstring block;
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* e = current; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Names of drive folders ("=C:=C:\x") start with '='.
    const std::size_t eq = entry.find(L'=', 1);
    const std::wstring_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& a : added) replaced = replaced || SameName(a.first, name);
    if (!replaced) {
      block += entry;
      block += L'\0';
    }
  }
  if (current != nullptr) ::FreeEnvironmentStringsW(current);
  for (const auto& [k, v] : added) {
    block += k + L"=" + v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// `prefix` and eight random letters or digits.
std::string RandomName(std::string_view prefix) {
  static std::mutex m;
  static std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::lock_guard lock(m);
  std::string name(prefix);
  for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// A handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void Close() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Child ends of pipes are made inheritable only while one CreateProcessW
// runs, so that no other child started meanwhile inherits them (and keeps a
// pipe open after its own child ended).
std::mutex& InheritMutex() {
  static std::mutex m;
  return m;
}

void ReadAllInto(HANDLE h, std::string& sink) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         std::chrono::seconds timeout) {
  if (argv.empty()) throw std::invalid_argument("RunProcess needs a program");
  Handle out_read, out_write, err_read, err_write;
  if (!::CreatePipe(out_read.out(), out_write.out(), nullptr, 0) ||
      !::CreatePipe(err_read.out(), err_write.out(), nullptr, 0)) {
    Fail("CreatePipe");
  }
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  if (input.get() == INVALID_HANDLE_VALUE) Fail("open NUL");

  std::wstring command_line;
  for (const auto& a : argv) {
    if (!command_line.empty()) command_line += L' ';
    AppendQuoted(command_line, Wide(a));
  }
  std::wstring environment = EnvironmentBlock(env);
  const std::wstring program = Wide(argv[0]);
  const std::wstring folder = Wide(cwd);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(InheritMutex());
    const HANDLE inherited[] = {input.get(), out_write.get(), err_write.get()};
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const BOOL started =
        ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                         folder.empty() ? nullptr : folder.c_str(), &startup, &info);
    const DWORD error = ::GetLastError();
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!started) {
      ::SetLastError(error);
      Fail("CreateProcessW " + argv[0]);
    }
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Only the child holds the writing ends now: its exit ends the readers.
  out_write.Close();
  err_write.Close();
  input.Close();

  ProcessResult result;
  std::thread err_reader([&] { ReadAllInto(err_read.get(), result.err); });
  std::thread out_reader([&] { ReadAllInto(out_read.get(), result.out); });
  // INFINITE is the largest DWORD: a longer time-out waits one less.
  const auto ms = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 0, INFINITE - 1);
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(ms)) == WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Codes of the error severity (0xC0000000 and up) are exceptions that
  // ended the process, not a code it chose.
  if (!result.timedOut && code < 0xC0000000u) result.exitCode = static_cast<int>(code);
  PROCESS_MEMORY_COUNTERS memory{};
  if (::K32GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) {
    result.maxRssKiB = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  }
  return result;
}

std::string SelfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) Fail("GetModuleFileNameW");
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string MakeTempDir(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path = base / Wide(RandomName(prefix));
    if (::CreateDirectoryW(path.c_str(), nullptr)) return Narrow(path.native());
    if (::GetLastError() != ERROR_ALREADY_EXISTS) Fail("CreateDirectoryW " + Narrow(path.native()));
  }
  throw std::runtime_error("no free temporary folder name under " + Narrow(base.native()));
}

struct StdoutRedirect::Saved {
  int out = -1;             // a copy of the real descriptor 1
  HANDLE handle = nullptr;  // the standard output handle when there was no descriptor 1
  HANDLE file = nullptr;    // the temporary file, deleted when closed
  bool restored = false;
};

StdoutRedirect::StdoutRedirect() : saved_(std::make_unique<Saved>()) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / Wide(RandomName("stdout-"));
  saved_->file =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (saved_->file == INVALID_HANDLE_VALUE) Fail("create " + Narrow(path.native()));
  HANDLE for_fd = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), saved_->file, ::GetCurrentProcess(), &for_fd, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(for_fd), _O_BINARY | _O_WRONLY);
  std::fflush(stdout);
  saved_->out = _dup(1);
  saved_->handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (fd < 0 || _dup2(fd, 1) != 0) {
    if (fd >= 0) _close(fd);
    if (saved_->out >= 0) _close(saved_->out);
    ::CloseHandle(saved_->file);
    throw std::runtime_error("cannot redirect standard output");
  }
  _close(fd);
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

StdoutRedirect::~StdoutRedirect() {
  Restore();
  ::CloseHandle(saved_->file);
}

void StdoutRedirect::Restore() {
  if (saved_->restored) return;
  saved_->restored = true;
  std::fflush(stdout);
  if (saved_->out >= 0) {
    // Descriptor 1's handle was closed by the redirection (it may have been
    // the standard output handle itself): the handle follows the restored
    // descriptor.
    _dup2(saved_->out, 1);
    _close(saved_->out);
    saved_->out = -1;
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  } else {
    _close(1);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_->handle);
  }
}

std::string StdoutRedirect::Finish() {
  Restore();
  std::string out;
  LARGE_INTEGER start{};
  ::SetFilePointerEx(saved_->file, start, nullptr, FILE_BEGIN);
  ReadAllInto(saved_->file, out);
  return out;
}

DrainedPipe::DrainedPipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) Fail("CreatePipe");
  write_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_BINARY | _O_WRONLY);
  if (write_fd_ < 0) {
    ::CloseHandle(read);
    ::CloseHandle(write);
    throw std::runtime_error("cannot make a descriptor for a pipe");
  }
  read_end_ = reinterpret_cast<std::intptr_t>(read);
  reader_ = std::thread([this] { ReadAllInto(reinterpret_cast<HANDLE>(read_end_), data_); });
}

DrainedPipe::~DrainedPipe() {
  CloseWriteEnd();
  if (reader_.joinable()) reader_.join();
  ::CloseHandle(reinterpret_cast<HANDLE>(read_end_));
}

void DrainedPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) _close(write_fd_);
  write_fd_ = -1;
}

std::string DrainedPipe::Finish() {
  CloseWriteEnd();
  if (reader_.joinable()) reader_.join();
  return data_;
}

ReaderlessPipe::ReaderlessPipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) Fail("CreatePipe");
  ::CloseHandle(read);
  write_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_BINARY | _O_WRONLY);
  if (write_fd_ < 0) {
    ::CloseHandle(write);
    throw std::runtime_error("cannot make a descriptor for a pipe");
  }
}

ReaderlessPipe::~ReaderlessPipe() { _close(write_fd_); }

}  // namespace goutils::platform::testing
