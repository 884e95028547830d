// The platform seam: every operating-system specific call of the project lives
// here (process start-up, process arguments, terminal test, raw writes,
// whole-file read, path resolution, file replacement, stop signals, process
// exit, thread names, socket readiness), so a port touches one place.
//
// Error texts follow the shape "<op> <path>: <cause>" with a lower-case cause,
// for example "open /tmp/x.json: no such file or directory". On Windows the
// cause is the system's own description, read the same way (first letter
// lower-cased, no final period): "open C:\x\state.json: the system cannot
// find the file specified".
//
// Texts are UTF-8 throughout; on Windows they are converted to and from
// UTF-16 at the system's wide-character calls, and paths may use "/" or "\".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"

namespace goutils::platform {

// Makes the process safe to run whatever it inherited: descriptors 0, 1 and 2
// that are not open are opened on /dev/null (so that no file or socket opened
// later takes their place and receives log lines), and SIGPIPE and SIGXFSZ are
// ignored (a write to a closed pipe or past the file-size limit then fails
// with EPIPE or EFBIG instead of killing the process). Nothing runs it by
// itself: a program calls it first thing in main (an adapter through its
// process object), before it opens any file or starts any thread; calling it
// again does nothing more. Not thread-safe: start-up only.
//
// On Windows: standard handles the process was started without are set to
// the null device (NUL), and the C runtime's standard streams are put in
// binary mode, so that a line feed is written as one byte.
void PrepareProcess();

// The process arguments main received, program name first. On Windows they
// come from the wide command line (split by the system's rules), not from
// `argv`, whose text is in the ANSI code page and may have lost characters;
// each is made UTF-8.
std::vector<std::string> ProcessArgs(int argc, char** argv);

// The arguments as the state file's path and the option parser's usage line
// read them: set once at start-up (by the adapter's process object), and by
// tests.
void SetArgs(std::vector<std::string> args);
const std::vector<std::string>& Args();

// Whether `fd` is an interactive terminal (on Windows: a console).
bool IsTerminal(int fd);

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// The cause attached to a write error when the reading end of the pipe or
// socket is closed (EPIPE; on Windows ERROR_BROKEN_PIPE or ERROR_NO_DATA):
// nothing written there will ever be read.
const errors::Error& ErrOutputClosed();

// Writes all of `data` to `fd` with one write(2), looping only on short writes
// and EINTR. Thread-safe: distinct calls never interleave within one write.
// A closed reading end gives an error whose cause Is ErrOutputClosed().
//
// On Windows `fd` is a C runtime descriptor (0-2 the standard handles). The
// bytes go out as they are (no line-feed translation), with WriteFile, but
// to a console, which is given the text as UTF-16 (WriteConsoleW), so that it
// shows every character whatever the console's code page. The calls of this
// process never interleave; what other processes write to the same pipe may
// come between the parts of a write longer than the pipe's buffer.
errors::Status WriteAll(int fd, std::string_view data);

// Reads a whole file. On Windows the file is opened sharing reading, writing
// and deletion, so that it never stops another program from changing it.
errors::Result<std::string> ReadFile(const std::string& path);

// Gives the memory of the whole pages inside [data, data + size) back to the
// system: the caller needs nothing they hold any more, and what they read
// when touched again is unspecified (zeros on Linux; on Windows the old bytes
// or zeros, MEM_RESET). The memory stays the caller's, and the bytes around
// those pages keep their values. A hint: nothing changes where it cannot be
// followed.
void ReleaseMemory(void* data, std::size_t size);

// A file's identity on the machine: its device and inode (on Windows: its
// volume's serial number and its file index).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Where a path leads. `location` is the path with its folder resolved (absolute,
// no symbolic link, no "." or "..") and its last name kept; `is_link` says
// whether that last name is a symbolic link; `file` is the file the path
// finally names, every link followed (equal to `location` when it is no link);
// `id` is the identity of that file when it was resolved (none when it did not
// exist). The file itself need not exist.
struct ResolvedPath {
  std::string location;
  bool is_link = false;
  std::string file;
  std::optional<FileId> id;
  bool operator==(const ResolvedPath&) const = default;
};

// Resolves `path` as it stands now. Fails, with the error an open of `path`
// would give ("open <path>: <cause>"), when its folder cannot be resolved or
// the links loop.
//
// On Windows a relative path or one with a drive but no root ("C:x") is
// taken from the current folder (of that drive); the result has "\" as its
// separator, the folder as the system names it finally (links and junctions
// followed, the names' case as on disk) and no "\\?\" prefix. Only
// symbolic links count as links for `is_link`; junctions and other reparse
// points are followed in the folder but are not followed as the last name.
errors::Result<ResolvedPath> ResolvePath(const std::string& path);

// Replaces the contents of the file `where` names (a ResolvePath result for
// `path`, which names the file in error texts) with `data`.
//
// The folder is opened one name at a time without following any symbolic
// link, and the file without following one, so a link put in place of either
// after `where` was resolved fails the call instead of redirecting the write.
// The file is opened for reading and writing and created when missing (0666
// less the umask); when that fails, the file system's error is returned, as a
// plain open would give it.
//
// How the contents are replaced, so that the result cannot be told from
// writing in place:
// - By a rename, when the file is a regular file with one link, and a
//   temporary file can be made in its folder and given the file's owner,
//   group and permission bits. The data goes to an anonymous temporary file
//   (O_TMPFILE; a named ".<name>.tmp-XXXXXX" where the file system has none),
//   which is synced, linked under a temporary name and renamed over the file.
//   A failed or killed save leaves the old contents whole; a killed one leaves
//   no temporary file, except when killed between the link and the rename
//   (one ".<name>.tmp-XXXXXX" then stays), or at any time after the named
//   fallback was created.
// - In place otherwise (a folder that may not be written, an owner or group
//   that cannot be kept, several hard links, not a regular file): the data is
//   written over the file from its start, which is then cut to the data's
//   length and synced. Only into the file `where.id` names, though: a regular
//   file with several links that has taken its place since (a hard link to
//   another file) is replaced by a rename, or not written at all when that
//   cannot be done. A write that the file-size limit or a full disk would
//   stop fails before the file is touched where that can be foreseen
//   (RLIMIT_FSIZE, a block reservation); other write errors can leave the file
//   part-written.
//
// On Windows: the folder (resolved) is held open without delete sharing
// while the file is replaced, after it was seen to be still the folder
// resolved, so that it cannot be renamed or removed meanwhile, and the file
// is opened without following a last symbolic link. The file is opened for
// reading and writing (and created when missing), so a read-only file fails
// with the file system's error ("open <path>: access is denied") and keeps
// its contents. A regular file with one link is replaced by a rename: the
// data goes to a named ".<name>.tmp-XXXXXX" in the folder, is flushed
// (FlushFileBuffers), and ReplaceFileW puts it in place, which gives it the
// old file's access rules (DACL), attributes, creation time and named
// streams; where the temporary file would get another owner than the file
// has, or none can be made in the folder, the file is written in place. A
// failed save removes the temporary file; so does the system for a killed
// one (it is marked for deletion until it is complete), except when killed
// between the end of the writing and the replacement. Should ReplaceFileW
// fail after it moved the old file away, a plain rename (MoveFileExW) puts
// the new one in place; should that fail too, the error names the temporary
// file, which then holds the new contents. Paths may be longer than 260
// characters.
errors::Status ReplaceFile(const std::string& path, const ResolvedPath& where,
                           std::string_view data);
// The same for `path` as it resolves now.
errors::Status ReplaceFile(const std::string& path, std::string_view data);

// Whether ReplaceFile(path, where, ...) could write the file now, found
// without changing it: the steps that call takes before it writes anything
// are taken and undone. The folder is opened one name at a time without
// following a link, and the file is opened for reading and writing without
// following a last link (never created or truncated) and closed at once, so
// that its contents, size and modification time stay as they are. Returns
// the error ReplaceFile would return from those steps ("open <path>:
// permission denied"), or nullopt: also for a file that is missing now
// (ReplaceFile would create it) or that is not a regular file (opened
// without waiting for a peer). A folder that may not be written is no
// error: ReplaceFile then writes the file in place, which the open shows.
// As every check ahead of time, it tells what holds now; the save may
// still fail (a full disk, permissions changed meanwhile).
//
// On Windows the folder is opened and checked as ReplaceFile does, and the
// file opened for reading and writing without following a last link; a
// file with the read-only attribute is refused with the error Windows'
// own open of it gives ("open <path>: access is denied"; Wine's text for
// that error is "access denied"), also where the open succeeded all the
// same (Wine running as root ignores the attribute, and its save then fails
// at the replacement).
errors::Status CheckReplaceFile(const std::string& path, const ResolvedPath& where);

// Contents handed over in pieces as they are produced: a source is called
// once with a writer, passes it every piece in order and returns the first
// error, its own or the writer's.
using ContentWriter = std::function<errors::Status(std::string_view piece)>;
using ContentSource = std::function<errors::Status(const ContentWriter& write)>;

// ReplaceFile with the contents `source` produces, so that they need not be
// held in memory whole: where the file is replaced by a rename, each piece is
// written to the temporary file as it comes; where it is written in place,
// the pieces are gathered first and the file is written once all are there.
// When the source fails, its error is returned unchanged and the file keeps
// its old contents. With either form, a file that a failed call created is
// removed again.
errors::Status ReplaceFile(const std::string& path, const ResolvedPath& where,
                           const ContentSource& source);

// Raises the soft limit on open files to the hard limit; returns the soft
// limit in force afterwards (1 << 20 stands for no limit, which is what
// Windows, with no such limit on handles or sockets, always gives).
std::uint64_t RaiseOpenFileLimit();

// Starts a background thread that calls `on_stop` (once per signal) when the
// process receives SIGINT or SIGTERM. Call before any other thread is started,
// so that every later thread inherits the blocked signal mask. The thread
// lives until the process ends, and `on_stop` with it.
//
// On Windows the console's control events are the signals: Ctrl+C and
// Ctrl+Break call `on_stop(2)` (SIGINT), closing the console, logging off and
// shutting down call `on_stop(15)` (SIGTERM), one call at a time, each on a
// thread the system starts for it. After one of the latter the thread waits,
// for the system ends the process as soon as it returns: the process ends
// when the program exits, or when the system's grace period (a few seconds)
// has run out. A process started with Ctrl+C ignored (a new process group)
// keeps ignoring it, as a POSIX process keeps an ignored SIGINT.
void WatchStopSignals(std::function<void(int signal)> on_stop);

// The cause part of a failed connect, for the system error `code` (errno, or a
// Winsock code on Windows), named by the call that failed: "connect: connection
// refused" on POSIX systems (strerror, lower-cased), "connectex: No connection
// could be made because the target machine actively refused it." on Windows
// (the system's own text, in English where the system has it, its case and
// final period kept; "winapi error #<code>" for a code it has no text for).
// Never empty. Thread-safe.
std::string ConnectErrorText(long code);

// Waits for readiness of many sockets at once, at a cost that grows with the
// sockets that are ready rather than with all that are watched (epoll on
// Linux). Each socket is watched with a tag that comes back with its events.
// One thread uses a poller; only Wake may be called from any thread.
class SocketPoller {
 public:
  struct Event {
    std::uintptr_t tag = 0;
    bool in = false;   // readable, or the peer closed
    bool out = false;  // writable
    bool err = false;  // an error or a hang-up
  };
  // A poller, or null where the system offers none (then wait portably;
  // always null on Windows).
  static std::unique_ptr<SocketPoller> Make();
  virtual ~SocketPoller() = default;
  // Watches `fd` (again, with new interests or tag, when already watched).
  virtual bool Watch(int fd, bool in, bool out, std::uintptr_t tag) = 0;
  virtual void Unwatch(int fd) = 0;
  // Waits up to `timeout_ms` (at once for 0) for events or a Wake; returns
  // how many of `out` it filled (a Wake fills none).
  virtual std::size_t Wait(int timeout_ms, Event* out, std::size_t max) = 0;
  // Ends a Wait that runs now or the next one. Any thread.
  virtual void Wake() = 0;
};

// The local time zone in force at a moment.
struct LocalZone {
  std::int32_t utc_offset = 0;  // seconds east of UTC
  std::string name;             // its abbreviation ("UTC", "CET"); empty when it has none
  bool operator==(const LocalZone&) const = default;
};

// The local zone at the Unix time `unix_seconds`, from the system's zone rules
// for that moment (daylight saving included). Windows has no abbreviations
// for its zones: there the name is "UTC" for a zone that is UTC all year and
// empty for every other (the offset then stands for it). Thread-safe; each
// thread keeps the answer for the second it asked last, so asking again
// within the same second costs nothing.
LocalZone ZoneAt(std::int64_t unix_seconds);

// Names the calling thread for debuggers and process listings (cut to the
// system's limit: 15 bytes on Linux; on Windows the thread's description,
// where the system has them). Failure changes nothing else.
void NameThisThread(std::string_view name);

// Ends the process at once with `code`. Standard streams are flushed first;
// destructors of static objects do not run (threads may still be alive).
[[noreturn]] void Exit(int code);

}  // namespace goutils::platform
