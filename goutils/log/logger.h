// The Logger interface and the process-wide GlobalLogger.
//
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace; a
// smaller number is more severe. The level test comes first: an entry above
// the threshold costs no formatting.
//
// Thread safety: a Logger may be used from any number of threads at once.
// GlobalLogger is replaced only at start-up and by Init, before other threads exist.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// A field value: text, number, list of texts, list of mixed values, or an error's text.
struct FieldValue;
using FieldList = std::vector<FieldValue>;
struct ErrorText {
  std::string text;
};
struct FieldValue {
  std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>, FieldList,
               ErrorText>
      v;
};
using Fields = std::map<std::string, FieldValue>;

class Logger {
 public:
  virtual ~Logger() = default;

  // True when entries at `level` would be handled (level <= threshold).
  virtual bool Enabled(Level level) const = 0;
  // Handles one entry whose message is already made. Never reports failure.
  virtual void Emit(Level level, std::string message) const = 0;
  // A new handle whose fields are this one's plus the given ones.
  virtual std::shared_ptr<Logger> WithField(const std::string& key, FieldValue value) const = 0;
  virtual std::shared_ptr<Logger> WithFields(const Fields& fields) const = 0;
  // Ends the process with `code` (used after Fatal entries).
  [[noreturn]] virtual void Exit(int code) const = 0;

  template <class... A>
  void Log(Level level, const A&... a) const {
    if (Enabled(level)) Emit(level, gofmt::Sprint(a...));
  }
  template <class... A>
  void Logf(Level level, std::string_view f, const A&... a) const {
    if (Enabled(level)) Emit(level, gofmt::Sprintf(f, a...));
  }
  template <class... A> void Debug(const A&... a) const { Log(kDebug, a...); }
  template <class... A> void Debugf(std::string_view f, const A&... a) const { Logf(kDebug, f, a...); }
  template <class... A> void Info(const A&... a) const { Log(kInfo, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) const { Logf(kInfo, f, a...); }
  template <class... A> void Warn(const A&... a) const { Log(kWarning, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) const { Logf(kWarning, f, a...); }
  template <class... A> void Error(const A&... a) const { Log(kError, a...); }
  template <class... A> void Errorf(std::string_view f, const A&... a) const { Logf(kError, f, a...); }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    Log(kFatal, a...);
    Exit(1);
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Logf(kFatal, f, a...);
    Exit(1);
  }
};

// The process-wide logger. Until Init runs it writes console lines named "default".
const Logger& GlobalLogger();
// Replaces the process-wide logger (start-up, Init and tests only).
void SetGlobalLogger(std::shared_ptr<Logger> logger);

}  // namespace goutils::log
