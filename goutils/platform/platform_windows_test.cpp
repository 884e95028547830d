// Platform tests of the Windows side. Some run in a child process, this same
// test program started again with GOUTILS_PLATFORM_TEST_CHILD naming what
// the child does (its own command line, its own console).
#include "goutils/platform/platform.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "goutils/platform/platform_test_fixture.h"

#undef ReplaceFile  // windows.h maps it to ReplaceFileW

namespace goutils::platform {
namespace {

namespace fs = std::filesystem;
using errors::Status;
using fixture::Entries;
using fixture::Slurp;
using fixture::TempDir;

constexpr wchar_t kChildVariable[] = L"GOUTILS_PLATFORM_TEST_CHILD";

std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Whether this runs under Wine, which behaves differently in places.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ChildResult {
  DWORD code = 0;
  std::string out;  // what the child wrote to its standard output
};

// Runs this program again as the child `mode`, with `args` after the
// program's name on its command line and its standard output on a pipe, and
// waits for it. `flags` go to CreateProcessW; `handles` say what the child's
// standard handles are.
enum class StdHandles {
  kPipe,     // standard output on the pipe, the others this process's
  kNone,     // none at all
  kConsole,  // those of the child's console (with CREATE_NEW_CONSOLE)
};
ChildResult RunChild(const std::wstring& mode, const std::wstring& args, DWORD flags = 0,
                     StdHandles handles = StdHandles::kPipe) {
  ChildResult result;
  wchar_t exe[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  if (handles != StdHandles::kConsole) start.dwFlags = STARTF_USESTDHANDLES;
  if (handles == StdHandles::kPipe) {
    start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = write_end;
    start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  std::wstring command = L"\"" + std::wstring(exe) + L"\"" + (args.empty() ? L"" : L" " + args);
  PROCESS_INFORMATION process{};
  ::SetEnvironmentVariableW(kChildVariable, mode.c_str());
  const BOOL started = ::CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &start, &process);
  ::SetEnvironmentVariableW(kChildVariable, nullptr);
  ::CloseHandle(write_end);
  EXPECT_TRUE(started) << "CreateProcessW: " << ::GetLastError();
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) result.out.append(buf, n);
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0) << "the child hangs";
    ::GetExitCodeProcess(process.hProcess, &result.code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
  ::CloseHandle(read_end);
  return result;
}

// Writes `line` and a line feed to standard output.
void Say(const std::string& line) { (void)WriteAll(kStdout, line + "\n"); }

// The child's part: its arguments, one to a line.
void ChildArgs() {
  SetArgs(0, nullptr);
  for (const std::string& arg : Args()) Say(arg);
}

// The child's part: the standard handles and streams it was prepared with.
// Started with none, it must find them open on the null device; its C
// runtime's streams must write a line feed as one byte.
void ChildPrepared() {
  int failures = 0;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR) ++failures;
  }
  for (int fd : {1, 2}) {
    // The mode before this call: binary already.
    if (::_setmode(fd, _O_BINARY) != _O_BINARY) ++failures;
  }
  if (WriteAll(kStdout, "to nowhere\n")) ++failures;
  PrepareProcess();  // again: changes nothing
  for (int fd : {1, 2}) {
    if (::_setmode(fd, _O_BINARY) != _O_BINARY) ++failures;
  }
  Exit(failures);
}

// The child's part, on a console and in a process group of its own: each
// console event it sends to itself reaches the stop callback as the
// signal's number. Ctrl+C goes to every process of the console, Ctrl+Break
// to the group.
void ChildStops() {
  std::atomic<int> last{0};
  std::atomic<int> calls{0};
  WatchStopSignals([&](int signal) {
    last = signal;
    ++calls;
  });
  // A new process group starts with Ctrl+C ignored, as a parent may leave it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    const int before = calls;
    const DWORD group = event == CTRL_C_EVENT ? 0 : ::GetCurrentProcessId();
    if (!::GenerateConsoleCtrlEvent(event, group)) {
      Say("GenerateConsoleCtrlEvent failed: " + std::to_string(::GetLastError()));
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Say("event " + std::to_string(event) + ": " +
        (calls == before ? std::string("no call") : "signal " + std::to_string(last.load())));
  }
}

constexpr int kNoConsole = 99;  // the console child's exit code when it has none

// The child's part, its standard output its own console: a console is a
// terminal, and text written to it shows every character (it is given
// UTF-16), whatever the console's code page. The checks that fail are the
// bits of its exit code.
void ChildConsole() {
  // The console's screen, opened by name: the standard output whatever
  // handles the child was given.
  const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
  DWORD mode = 0;
  if (!::GetConsoleMode(out, &mode)) Exit(kNoConsole);
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  int failures = 0;
  if (!IsTerminal(kStdout)) failures |= 1;
  ::SetConsoleOutputCP(437);  // a code page without these characters
  CONSOLE_SCREEN_BUFFER_INFO before{};
  ::GetConsoleScreenBufferInfo(out, &before);
  const std::wstring want = L"ünïcödé ✓ ж";
  if (WriteAll(kStdout, "ünïcödé ✓ ж\n")) failures |= 2;
  std::wstring shown(want.size(), L'\0');
  DWORD n = 0;
  if (!::ReadConsoleOutputCharacterW(out, shown.data(), static_cast<DWORD>(shown.size()),
                                     COORD{0, before.dwCursorPosition.Y}, &n) ||
      shown.substr(0, n) != want) {
    failures |= 4;
  }
  CONSOLE_SCREEN_BUFFER_INFO after{};
  ::GetConsoleScreenBufferInfo(out, &after);
  if (after.dwCursorPosition.Y != before.dwCursorPosition.Y + 1 || after.dwCursorPosition.X != 0) {
    failures |= 8;  // the line feed moved to the next line's start
  }
  Exit(failures);
}

// The child's part: saves a large file (its first argument) and is killed
// while it does.
void ChildSave() {
  SetArgs(0, nullptr);
  if (Args().size() < 3) Exit(3);
  const std::string data(static_cast<std::size_t>(std::stoull(Args()[2])) << 20, 'd');
  Exit(ReplaceFile(Args()[1], data).has_value() ? 1 : 0);
}

// Runs the child's part when this process is a child, then ends it; before
// main, so that the test framework never starts in the child.
[[maybe_unused]] const bool kRanAsChild = [] {
  wchar_t mode[32] = {};
  const DWORD n = ::GetEnvironmentVariableW(kChildVariable, mode, static_cast<DWORD>(std::size(mode)));
  if (n == 0 || n >= std::size(mode)) return false;
  const std::wstring_view m(mode, n);
  if (m == L"args") ChildArgs();
  if (m == L"prepared") ChildPrepared();
  if (m == L"stops") ChildStops();
  if (m == L"save") ChildSave();
  if (m == L"console") ChildConsole();
  Exit(0);
}();

// The arguments come from the wide command line, split by the system's
// rules and each made UTF-8, whatever the code page of the narrow argv.
TEST(WindowsArgsTest, SetArgsTakesTheWideCommandLineAsUtf8) {
  const ChildResult child = RunChild(
      L"args",
      Wide("plain \"with space\" \"ünïcödé ✓\" 日本語 \"quote\\\"inside\" \"\" --opt=C:\\dir\\"));
  ASSERT_EQ(child.code, 0u);
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = child.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(child.out.substr(at, nl - at));
  }
  EXPECT_EQ(at, child.out.size()) << "every argument ends with a line feed";
  EXPECT_EQ(child.out.find('\r'), std::string::npos) << "line feeds only, no carriage returns";
  ASSERT_EQ(lines.size(), 8u) << child.out;
  EXPECT_TRUE(lines[0].ends_with("goutils_platform_test.exe")) << lines[0];
  const std::vector<std::string> want = {"plain", "with space", "ünïcödé ✓", "日本語",
                                         "quote\"inside", "", "--opt=C:\\dir\\"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
}

TEST(WindowsPrepareProcessTest, OpensMissingStandardHandlesAndSetsBinaryStreams) {
  const ChildResult child = RunChild(L"prepared", L"", 0, StdHandles::kNone);
  EXPECT_EQ(child.code, 0u) << "failed checks in the child";
}

TEST(WindowsStopTest, ConsoleControlEventsReachTheStopCallbackAsSignals) {
  const ChildResult child = RunChild(L"stops", L"", CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP);
  ASSERT_EQ(child.code, 0u);
  if (UnderWine()) {
    // Wine sends no Ctrl+Break (GenerateConsoleCtrlEvent fails).
    EXPECT_TRUE(child.out.starts_with("event 0: signal 2\n")) << child.out;
  } else {
    EXPECT_EQ(child.out, "event 0: signal 2\nevent 1: signal 2\n");
  }
}

TEST(WindowsConsoleTest, AConsoleIsATerminalAndShowsEveryCharacter) {
  const ChildResult child = RunChild(L"console", L"", CREATE_NEW_CONSOLE, StdHandles::kConsole);
  if (child.code == kNoConsole) GTEST_SKIP() << "no console here (Wine has one only in a terminal)";
  EXPECT_EQ(child.code, 0u) << "failed checks (bits): 1 terminal, 2 write, 4 text, 8 line feed";
}

// A read-only file may not be replaced: the open for writing fails with the
// file system's error, before anything is written, and the file stays as it
// was. Wine differs: its open ignores the read-only attribute when the Unix
// user is root (the attribute is the Unix file's write permission), so there
// the replacement is what fails, with the old contents kept all the same.
TEST_F(TempDir, ReplaceFileRefusesAReadOnlyFileAndLeavesIt) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "old\n").has_value());
  ASSERT_TRUE(::SetFileAttributesW(Wide(p).c_str(), FILE_ATTRIBUTE_READONLY));
  const Status err = ReplaceFile(p, "new\n");
  const DWORD attributes = ::GetFileAttributesW(Wide(p).c_str());
  ::SetFileAttributesW(Wide(p).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Entries(dir_), 1) << "no temporary file may stay behind";
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "still read-only";
  EXPECT_EQ(Slurp(p), "old\n");
  ASSERT_TRUE(err.has_value()) << "replaced a read-only file";
  if (UnderWine()) {
    EXPECT_TRUE(err->Text() == "open " + p + ": access denied" ||
                err->Text() == "replace " + p + ": access denied")
        << err->Text();
  } else {
    EXPECT_EQ(err->Text(), "open " + p + ": access is denied");
  }
}

// The last write time of `path`, as the system keeps it.
std::uint64_t WriteTimeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

// CheckReplaceFile refuses a read-only file, as Windows' open for writing
// does (also under Wine as root, whose open ignores the attribute and whose
// replacement then fails), and changes nothing: contents, last write time,
// attributes, and no file beside it. Once the attribute is gone, and for a
// file that is missing (the save makes it), it refuses nothing.
TEST_F(TempDir, CheckReplaceFileRefusesAReadOnlyFileAndChangesNothing) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "old\n").has_value());
  ASSERT_TRUE(::SetFileAttributesW(Wide(p).c_str(), FILE_ATTRIBUTE_READONLY));
  const std::uint64_t written = WriteTimeOf(p);
  ASSERT_NE(written, 0u);
  auto where = ResolvePath(p);
  ASSERT_TRUE(where.has_value()) << where.error().Text();
  const Status refused = CheckReplaceFile(p, *where);
  const Status saved = ReplaceFile(p, *where, "new\n");
  const DWORD attributes = ::GetFileAttributesW(Wide(p).c_str());
  ::SetFileAttributesW(Wide(p).c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(refused.has_value()) << "a read-only file passed";
  EXPECT_EQ(refused->Text(),
            "open " + p + (UnderWine() ? ": access denied" : ": access is denied"));
  ASSERT_TRUE(saved.has_value()) << "the save wrote a read-only file";
  if (!UnderWine()) {
    EXPECT_EQ(saved->Text(), refused->Text());
  }
  EXPECT_EQ(Slurp(p), "old\n");
  EXPECT_EQ(WriteTimeOf(p), written);
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "still read-only";
  EXPECT_EQ(Entries(dir_), 1);

  const Status writable = CheckReplaceFile(p, *where);
  EXPECT_FALSE(writable.has_value()) << writable->Text();
  EXPECT_EQ(WriteTimeOf(p), written);
  EXPECT_EQ(Slurp(p), "old\n");
  const std::string missing = Path("missing.json");
  auto missing_where = ResolvePath(missing);
  ASSERT_TRUE(missing_where.has_value());
  const Status absent = CheckReplaceFile(missing, *missing_where);
  EXPECT_FALSE(absent.has_value()) << absent->Text();
  EXPECT_FALSE(fs::exists(missing)) << "the check makes no file";
  EXPECT_FALSE(ReplaceFile(p, *where, "new\n").has_value());
  EXPECT_EQ(Slurp(p), "new\n");
}

// How many names the file `path` has.
DWORD LinksOf(const std::string& path) {
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return ok ? info.nNumberOfLinks : 0;
}

// A hard link to another file put in place of the file after its path was
// resolved is replaced by a rename, not written through: the other file is
// never touched.
TEST_F(TempDir, ReplaceFileReplacesAHardLinkPutInPlaceAfterResolving) {
  const std::string p = Path("state.json");
  const std::string other = Path("other.json");
  ASSERT_FALSE(ReplaceFile(p, "state").has_value());
  ASSERT_FALSE(ReplaceFile(other, "not this one's").has_value());
  auto where = ResolvePath(p);
  ASSERT_TRUE(where.has_value());
  ASSERT_TRUE(::DeleteFileW(Wide(p).c_str()));
  ASSERT_TRUE(::CreateHardLinkW(Wide(p).c_str(), Wide(other).c_str(), nullptr));
  ASSERT_EQ(LinksOf(other), 2u);
  const Status err = ReplaceFile(p, *where, "written");
  ASSERT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(Slurp(p), "written");
  EXPECT_EQ(Slurp(other), "not this one's");
  EXPECT_EQ(LinksOf(other), 1u);
  EXPECT_EQ(Entries(dir_), 2);
}

// The file's own attributes stay with it: a replaced hidden file is hidden
// still.
TEST_F(TempDir, ReplaceFileKeepsTheFilesAttributes) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "old").has_value());
  ASSERT_TRUE(::SetFileAttributesW(Wide(p).c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_FALSE(ReplaceFile(p, "new").has_value());
  EXPECT_EQ(Slurp(p), "new");
  const DWORD attributes = ::GetFileAttributesW(Wide(p).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  ::SetFileAttributesW(Wide(p).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The names in the folder `dir`.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A save killed while it writes its temporary file leaves the old file whole
// and no temporary file beside it: the child is killed as soon as its
// temporary file holds data (the mark for deletion comes just after the
// file is made, before the first write).
TEST_F(TempDir, AKilledSaveLeavesNoTemporaryFile) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(ReplaceFile(p, "the state before the save").has_value());
  wchar_t exe[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  bool caught = false;
  for (int megabytes : {64, 256, 1024}) {
    std::wstring command = L"\"" + std::wstring(exe) + L"\" \"" + Wide(p) + L"\" " +
                           std::to_wstring(megabytes);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    ::SetEnvironmentVariableW(kChildVariable, L"save");
    const BOOL started = ::CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                          nullptr, &start, &process);
    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    ASSERT_TRUE(started);
    while (!caught && ::WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
      for (const std::string& name : Names(dir_)) {
        std::error_code ec;
        if (name.starts_with(".state.json.tmp-") && fs::file_size(dir_ / name, ec) > 0 && !ec) {
          ::TerminateProcess(process.hProcess, 9);
          caught = true;
          break;
        }
      }
    }
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    if (caught) break;
  }
  ASSERT_TRUE(caught) << "the save ended before its temporary file was seen";
  EXPECT_EQ(Slurp(p), "the state before the save");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"}) << "a killed save leaves no temporary file";
}

// Error texts: "<op> <path>: <cause>", the cause the system's own text read
// like a POSIX one (lower-case first letter, no final period).
TEST_F(TempDir, ErrorTextsGiveTheSystemsCause) {
  ::CreateDirectoryW(Wide(Path("folder")).c_str(), nullptr);
  const std::string missing = Path("missing.json");
  const std::string no_folder = Path("no-folder\\state.json");
  const std::string folder = Path("folder");
  const std::string plain = Path("plain.json");
  ASSERT_FALSE(ReplaceFile(plain, "{}").has_value());
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  auto read_error = [](const std::string& p) {
    auto r = ReadFile(p);
    return r ? std::string("read") : r.error().Text();
  };
  auto replace_error = [](const std::string& p) {
    auto err = ReplaceFile(p, "x");
    return err ? err->Text() : std::string("replaced");
  };
  auto resolve_error = [](const std::string& p) {
    auto r = ResolvePath(p);
    return r ? std::string("resolved") : r.error().Text();
  };
  // Wine has texts of its own for the same errors.
  const bool wine = UnderWine();
  const std::string file_not_found =
      wine ? "file not found" : "the system cannot find the file specified";
  const std::string path_not_found =
      wine ? "path not found" : "the system cannot find the path specified";
  const std::string access_denied = wine ? "access denied" : "access is denied";
  const Case cases[] = {
      {"a missing file", read_error(missing), "open " + missing + ": " + file_not_found},
      {"a missing folder", read_error(no_folder), "open " + no_folder + ": " + path_not_found},
      {"a missing folder to resolve", resolve_error(no_folder),
       "open " + no_folder + ": " + path_not_found},
      {"a missing folder to write in", replace_error(no_folder),
       "open " + no_folder + ": " + path_not_found},
      {"a file for a folder", replace_error(plain + "\\x"),
       "open " + plain + "\\x: " + path_not_found},
      {"a folder to read", read_error(folder), "open " + folder + ": " + access_denied},
      {"a folder to write", replace_error(folder), "open " + folder + ": " + access_denied},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Paths with a drive, either separator, "." and "..", relative ones: all
// resolve to the absolute path with the system's separator, the folder's
// final name and the file's identity.
TEST_F(TempDir, ResolvePathTakesDrivesAndEitherSeparator) {
  ASSERT_TRUE(::CreateDirectoryW(Wide(Path("sub")).c_str(), nullptr));
  const std::string file = Path("state.json");
  ASSERT_FALSE(ReplaceFile(file, "{}\n").has_value());
  const std::string root = fs::canonical(dir_).string();
  ASSERT_TRUE(root.size() > 3 && root[1] == ':' && root[2] == '\\') << root;
  std::string forward = Path("sub/../state.json");
  for (char& c : forward) c = c == '\\' ? '/' : c;
  const fs::path saved = fs::current_path();
  fs::current_path(dir_ / "sub");
  struct Case {
    std::string path;
    std::string location;
    bool exists;
  };
  const Case cases[] = {
      {file, root + "\\state.json", true},
      {forward, root + "\\state.json", true},
      {Path("sub\\.\\..\\sub\\..\\state.json"), root + "\\state.json", true},
      {"..\\state.json", root + "\\state.json", true},
      {"../state.json", root + "\\state.json", true},
      {"new.json", root + "\\sub\\new.json", false},
      {root.substr(0, 2) + "new.json", root + "\\sub\\new.json", false},  // the drive's folder
      {Path("sub\\"), root + "\\sub", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolvePath(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->location, c.location);
    EXPECT_FALSE(got->is_link);
    EXPECT_EQ(got->file, c.location);
    EXPECT_EQ(got->id.has_value(), c.exists);
  }
  fs::current_path(saved);
  // One file under two names has one identity; another file has another.
  fs::create_hard_link(file, Path("second-name.json"));
  ASSERT_FALSE(ReplaceFile(Path("other.json"), "{}\n").has_value());
  auto a = ResolvePath(file), b = ResolvePath(Path("second-name.json")),
       c = ResolvePath(Path("other.json"));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->id && b->id && c->id);
  EXPECT_EQ(*a->id, *b->id);
  EXPECT_NE(*a->id, *c->id);
}

// Makes `link` a symbolic link to the file `target`; false where links
// cannot be made (they need a privilege or developer mode).
// Wine reports success and makes nothing: the link must be there after.
bool MakeSymlink(const std::string& target, const std::string& link) {
  if (!::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(Wide(link).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A symbolic link names the file it finally leads to; one that leads
// nowhere names its target, which does not exist; links in a loop fail. Replacing through a link
// keeps the link and writes the file it leads to.
TEST_F(TempDir, SymbolicLinksLeadToTheFileTheyName) {
  const std::string file = Path("real.json");
  ASSERT_FALSE(ReplaceFile(file, "old").has_value());
  if (!MakeSymlink(file, Path("link.json"))) {
    GTEST_SKIP() << "symbolic links cannot be made here (not at all under Wine)";
  }
  ASSERT_TRUE(MakeSymlink(Path("link.json"), Path("chain.json")));
  ASSERT_TRUE(MakeSymlink(Path("missing.json"), Path("dangling.json")));
  const std::string root = fs::canonical(dir_).string();
  struct Case {
    const char* name;
    std::string file;
    bool exists;
  };
  const Case cases[] = {
      {"link.json", root + "\\real.json", true},
      {"chain.json", root + "\\real.json", true},
      {"dangling.json", root + "\\missing.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolvePath(Path(c.name));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->location, root + "\\" + c.name);
    EXPECT_TRUE(got->is_link);
    EXPECT_EQ(got->file, c.file);
    EXPECT_EQ(got->id.has_value(), c.exists);
  }
  ASSERT_TRUE(MakeSymlink(Path("loop-b"), Path("loop-a")));
  ASSERT_TRUE(MakeSymlink(Path("loop-a"), Path("loop-b")));
  auto loop = ResolvePath(Path("loop-a"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(),
            "open " + Path("loop-a") + ": the name of the file cannot be resolved by the system");
  ASSERT_FALSE(ReplaceFile(Path("chain.json"), "new").has_value());
  EXPECT_EQ(Slurp(file), "new");
  const DWORD attributes = ::GetFileAttributesW(Wide(Path("chain.json")).c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link stays a link";
}

// Lines written at once by many threads to one pipe each arrive whole.
TEST(WindowsWriteAllTest, LinesFromManyThreadsArriveWhole) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY);
  ASSERT_GE(fd, 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  });
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Up to twice what a pipe holds at once, so that some writes are split.
        const std::size_t size = static_cast<std::size_t>((i * 977 + t * 131) % 9000);
        const std::string line = std::to_string(t) + " " + std::to_string(i) + " " +
                                 std::string(size, static_cast<char>('a' + t)) + "\n";
        if (WriteAll(fd, line)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  ::_close(fd);
  reader.join();
  ::CloseHandle(read_end);
  EXPECT_EQ(failures, 0);
  std::vector<int> seen(kThreads, 0);
  std::size_t at = 0;
  for (std::size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = got.substr(at, nl - at);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(i, seen[t]) << "lines of one thread in order";
    const std::size_t size = static_cast<std::size_t>((i * 977 + t * 131) % 9000);
    const std::string head = std::to_string(t) + " " + std::to_string(i) + " ";
    ASSERT_EQ(line, head + std::string(size, static_cast<char>('a' + t))) << "a line cut apart";
    ++seen[t];
  }
  EXPECT_EQ(at, got.size());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kLines);
}

// A pipe whose reader has gone: an error that says so, and the process
// lives on.
TEST(WindowsWriteAllTest, AClosedReaderIsOutputClosed) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  ::CloseHandle(read_end);
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY);
  ASSERT_GE(fd, 0);
  const Status err = WriteAll(fd, "a line nobody reads\n");
  ::_close(fd);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrOutputClosed())) << err->Text();
  EXPECT_TRUE(err->Text().starts_with("write handle: ")) << err->Text();
}

TEST(WindowsTerminalTest, APipeOrFileIsNoTerminal) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsTerminal(fd));
  ::_close(fd);
  ::CloseHandle(read_end);
}

// A thread_local object whose destructor checks its own storage: the
// destructors must run before the thread's thread_local storage is freed.
struct CheckedAtThreadExit {
  static constexpr std::uint64_t kAlive = 0x5AFE5AFE5AFE5AFEu;
  std::uint64_t mark = kAlive;
  std::string text = std::string(200, 'x');  // heap storage the destructor reads
  ~CheckedAtThreadExit() {
    if (mark != kAlive || text != std::string(200, 'x')) broken.fetch_add(1);
    mark = 0;
  }
  static inline std::atomic<int> broken{0};
};
thread_local int touched_first = 0;  // a thread_local without a destructor

TEST(WindowsThreadExitTest, ThreadLocalDestructorsSeeTheirObjectsWhole) {
  CheckedAtThreadExit::broken = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([i] {
        touched_first = i;  // before the object with a destructor is made
        thread_local CheckedAtThreadExit checked;
        EXPECT_EQ(checked.mark, CheckedAtThreadExit::kAlive);
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(CheckedAtThreadExit::broken.load(), 0);
}

TEST(NameThisThreadTest, NamesTheCallingThread) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
  std::wstring got;
  std::thread([&] {
    NameThisThread("http-loop-0 ✓");
    PWSTR name = nullptr;
    if (SUCCEEDED(get(::GetCurrentThread(), &name)) && name != nullptr) got = name;
    if (name != nullptr) ::LocalFree(name);
  }).join();
  EXPECT_EQ(got, Wide("http-loop-0 ✓"));
}

// The offset of now is the one the system's zone gives now; a zone that is
// UTC all year is called so.
TEST(WindowsZoneTest, NowHasTheSystemsOffset) {
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  ASSERT_NE(which, TIME_ZONE_ID_INVALID);
  const LONG bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
  const LocalZone now = ZoneAt(static_cast<std::int64_t>(std::time(nullptr)));
  EXPECT_EQ(now.utc_offset, -bias * 60);
  const bool utc_all_year = zone.Bias + zone.StandardBias == 0 &&
                            (zone.DaylightDate.wMonth == 0 || zone.Bias + zone.DaylightBias == 0);
  EXPECT_EQ(now.name, utc_all_year ? "UTC" : "");
}

// What Windows does not have: an epoll-like poller (the event loop then uses
// libcurl's own wait) and a limit on open files.
TEST(WindowsLimitsTest, NoPollerAndNoOpenFileLimit) {
  EXPECT_EQ(SocketPoller::Make(), nullptr);
  EXPECT_EQ(RaiseOpenFileLimit(), std::uint64_t{1} << 20);
}

// A failed connect reads on Windows as the call that failed
// (ConnectEx), then the system's own text for the Winsock code, its case and
// final period kept.
TEST(ConnectErrorTextTest, ReadsAsTheGoClientWordsIt) {
  // Wine has a text of its own for a refused connection, and none for a
  // connection that timed out.
  const bool wine = UnderWine();
  EXPECT_EQ(ConnectErrorText(WSAECONNREFUSED),
            wine ? "connectex: Connection refused."
                 : "connectex: No connection could be made because the target machine actively "
                   "refused it.");
  EXPECT_EQ(WSAECONNREFUSED, 10061);
  if (!wine) {
    EXPECT_EQ(ConnectErrorText(WSAETIMEDOUT),
              "connectex: A connection attempt failed because the connected party did not "
              "properly respond after a period of time, or established connection failed "
              "because connected host has failed to respond.");
  }
  // A code the system has no text for (one of the codes it leaves to
  // applications) still says what it is, as Go's syscall.Errno does.
  EXPECT_EQ(ConnectErrorText(0x20000001L), "connectex: winapi error #536870913");
  // No line end of the system's text is left.
  for (const long code : {long{WSAECONNREFUSED}, long{WSAETIMEDOUT}, long{WSAENETUNREACH},
                          long{WSAEHOSTUNREACH}, long{WSAECONNRESET}}) {
    const std::string text = ConnectErrorText(code);
    EXPECT_TRUE(text.starts_with("connectex: ")) << text;
    EXPECT_GT(text.size(), std::string_view("connectex: ").size()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace goutils::platform
