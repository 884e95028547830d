// The Logger interface and the structured, levelled logger underneath it.
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; a
// smaller number is more severe. The level test comes first: an entry above
// the threshold costs no formatting.
//
// Handling one entry (StructuredLogger::Handle): the hooks registered for the
// entry's level run one after another in registration order, outside the
// logger's lock (the hook table is copied under it); a failing hook skips the
// rest and "Failed to fire hook: ..." goes to standard error. Then the
// logger's formatter makes the bytes, which go to its own output in one write,
// both under the lock.
//
// Thread safety: a Logger, a StructuredLogger and every Formatter and Hook of
// this package may be used from any number of threads at once.
// GlobalLogger is replaced only at start-up and by Init, before other threads exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/gofmt/gofmt.h"

namespace goutils::log {

using Level = std::uint32_t;
inline constexpr Level kPanic = 0;
inline constexpr Level kFatal = 1;
inline constexpr Level kError = 2;
inline constexpr Level kWarning = 3;
inline constexpr Level kInfo = 4;
inline constexpr Level kDebug = 5;
inline constexpr Level kTrace = 6;

// The level's name in JSON lines: "panic" ... "trace", "unknown" for any other number.
std::string_view LevelName(Level level);
// The seven levels in ascending order.
const std::vector<Level>& AllLevels();
// The levels of AllLevels() whose number is at most `threshold`, ascending
// (what a hook with that threshold asks for).
std::vector<Level> LevelsUpTo(Level threshold);

// A field value: text, number, list of texts, list of mixed values, or an error's text.
struct FieldValue;
using FieldList = std::vector<FieldValue>;
struct ErrorText {
  std::string text;
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
};
struct FieldValue {
  std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>, FieldList,
               ErrorText, std::uint64_t>
      v;

  FieldValue() = default;
  FieldValue(std::string s) : v(std::move(s)) {}
  FieldValue(std::string_view s) : v(std::string(s)) {}
  FieldValue(const char* s) : v(std::string(s ? s : "")) {}
  FieldValue(bool b) : v(b) {}
  FieldValue(double d) : v(d) {}
  // Signed integers are kept as int64, unsigned ones as uint64, so that no
  // value changes on the way.
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T>) FieldValue(T i)
      : v(static_cast<std::int64_t>(i)) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
      FieldValue(T i)
      : v(static_cast<std::uint64_t>(i)) {}
  FieldValue(std::vector<std::string> l) : v(std::move(l)) {}
  FieldValue(FieldList l) : v(std::move(l)) {}
  FieldValue(ErrorText e) : v(std::move(e)) {}
  FieldValue(const errors::Error& e) : v(ErrorText{e.Text()}) {}

  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};
using Fields = std::map<std::string, FieldValue>;

// The default text of a field value: a text as it is, an error's text, a
// number or boolean as %v prints it, a list as "[a b]".
std::string FieldText(const FieldValue& value);

// A wall-clock instant together with the local zone in force at it.
struct Time {
  std::int64_t unix_nanos = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC
  std::int32_t utc_offset = 0;  // seconds east of UTC
  std::string zone;             // zone abbreviation ("UTC", "CET"); empty when it has none
  friend bool operator==(const Time&, const Time&) = default;
};
// The current time in the process's local time zone.
Time Now();

// What a formatter or a hook receives for one logging call.
struct Entry {
  Time time;
  Level level = kInfo;
  std::string message;
  Fields fields;
};

// Turns an entry into the bytes to write.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual errors::Result<std::string> Format(const Entry& entry) const = 0;
};

// Receives the entries of the levels it asks for. Fire may be called from
// several threads at once.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual errors::Status Fire(const Entry& entry) = 0;
};

// A byte sink with one write operation. An empty Writer discards everything.
using Writer = std::function<errors::Status(std::string_view data)>;

class Logger {
 public:
  virtual ~Logger() = default;

  // True when entries at `level` would be handled (level <= threshold).
  virtual bool Enabled(Level level) const = 0;
  // Handles one entry whose message is already made. Never reports failure.
  virtual void Emit(Level level, std::string message) const = 0;
  // A new handle whose fields are this one's plus the given ones (a new value
  // replaces an old one under an equal key). The receiver is not changed.
  virtual std::shared_ptr<Logger> WithField(const std::string& key, FieldValue value) const = 0;
  virtual std::shared_ptr<Logger> WithFields(const Fields& fields) const = 0;
  // Ends the process with `code` through the logger's exit action.
  [[noreturn]] virtual void Exit(int code) const = 0;
  // Exit, guaranteed not to return even for an implementation that does.
  [[noreturn]] void ExitProcess(int code) const;

  // Log and Logf handle an entry at any level; a panic-level entry is only
  // logged, the caller goes on.
  template <class... A>
  void Log(Level level, const A&... a) const {
    if (Enabled(level)) Emit(level, gofmt::Sprint(a...));
  }
  template <class... A>
  void Logf(Level level, std::string_view f, const A&... a) const {
    if (Enabled(level)) Emit(level, gofmt::Sprintf(f, a...));
  }
  template <class... A>
  void Debug(const A&... a) const {
    Log(kDebug, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(kDebug, f, a...);
  }
  template <class... A>
  void Info(const A&... a) const {
    Log(kInfo, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(kInfo, f, a...);
  }
  template <class... A>
  void Warn(const A&... a) const {
    Log(kWarning, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Logf(kWarning, f, a...);
  }
  template <class... A>
  void Error(const A&... a) const {
    Log(kError, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(kError, f, a...);
  }
  // Fatal and Fatalf end the process with 1 after the entry was handled.
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    Log(kFatal, a...);
    ExitProcess(1);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Logf(kFatal, f, a...);
    ExitProcess(1);
  }
};

// The structured logger: threshold, own output, formatter, hook table, exit
// action and clock. The settings are an immutable copy replaced under a lock
// by every setter, so that logging only takes the lock to pick up the current
// copy and runs the clock, the hooks and the formatter outside it (the
// threshold is also readable without it, so the level test is cheap). The
// logger's own output is called under a lock of its own, one entry at a time;
// hooks are called concurrently from the logging threads.
class StructuredLogger {
 public:
  // Threshold info, output standard output, a ConsoleFormatter without
  // colour, no hooks, exit action platform::Exit, clock Now, failure reports
  // to standard error.
  StructuredLogger();
  StructuredLogger(const StructuredLogger&) = delete;
  StructuredLogger& operator=(const StructuredLogger&) = delete;

  void SetLevel(Level level);
  Level GetLevel() const;
  bool IsLevelEnabled(Level level) const;
  void SetOutput(Writer out);  // an empty Writer discards
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  // Asks the hook once for its Levels and appends it to each level's list.
  void AddHook(std::shared_ptr<Hook> hook);
  // The exit action; it must not return (if it does, the process ends anyway).
  void SetExitFunc(std::function<void(int)> exit);
  void SetClock(std::function<Time()> clock);
  // Where the logger's own failure reports go (standard error by default).
  void SetErrorOutput(Writer err);

  // Handles one entry made from copies of `fields`, the clock's time, `level`
  // and `message`: the level's hooks, then the own output, before it returns.
  // Does nothing when the level is above the threshold.
  void Handle(Level level, const Fields& fields, std::string message);
  [[noreturn]] void Exit(int code);

 private:
  struct Settings {
    Writer out;
    std::shared_ptr<const Formatter> formatter;
    std::map<Level, std::vector<std::shared_ptr<Hook>>> hooks;
    std::function<void(int)> exit;
    std::function<Time()> clock;
    Writer err;
  };

  // The current settings, kept alive for the caller while a setter replaces them.
  std::shared_ptr<const Settings> Current() const;
  // Replaces the settings by a copy of them that `change` edited.
  template <class F>
  void Change(F change);

  // Whether a write failure is to be reported: every one, except that an
  // output whose reader has gone (platform::ErrOutputClosed) is reported once;
  // the lines after it are dropped quietly.
  bool FirstReport(const errors::Error& failed);
  std::atomic<Level> level_;
  std::atomic<bool> output_closed_reported_{false};
  mutable std::mutex mu_;  // guards settings_
  std::shared_ptr<const Settings> settings_;
  std::mutex out_mu_;  // one entry at a time on the own output
};

// A handle on `logger` that attaches `fields` to every entry made through it.
std::shared_ptr<Logger> NewHandle(std::shared_ptr<StructuredLogger> logger, Fields fields = {});

}  // namespace goutils::log

#include "goutils/log/exported.h"  // IWYU pragma: export
