/*
 * Turns logging calls into entries and delivers them to hooks and to one output. A handle holds a
 * set of fields and passes messages on to the StructuredLogger it shares with other handles. That
 * logger tests the threshold, stamps the entry with its clock, fires the level's hooks, then
 * formats and writes the line. Setters swap in an edited copy of the settings, so a delivery under
 * way keeps the copy it began with, while the threshold lives outside that copy and changes at
 * once.
 */
#include "goutils/log/logger.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "goutils/gofmt/gofmt.h"
#include "goutils/log/exported.h"
#include "goutils/log/formatter.h"
#include "goutils/platform/platform.h"

namespace goutils::log {
namespace {

// Indexed by the level number, so the order must match kPanic (0) to kTrace (6).
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// A handle: a structured logger plus the fields attached to every entry.
class handle final : public Logger {
 public:
  handle(std::shared_ptr<StructuredLogger> logger, Fields fields)
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  bool Enabled(Level level) const override { return logger_->IsLevelEnabled(level); }

  void Emit(Level level, std::string message) const override {
    logger_->Handle(level, fields_, std::move(message));
  }

  std::shared_ptr<Logger> WithField(const std::string& key, FieldValue value) const override {
    Fields f = fields_;
    f.insert_or_assign(key, std::move(value));
    return std::make_shared<handle>(logger_, std::move(f));
  }

  // Copies the own fields first, then lets the given ones overwrite equal keys: {logger: a, k: 1}
  // with {k: 2} gives {logger: a, k: 2}.
  std::shared_ptr<Logger> WithFields(const Fields& fields) const override {
    Fields f = fields_;
    for (const auto& [k, v] : fields) f.insert_or_assign(k, v);
    return std::make_shared<handle>(logger_, std::move(f));
  }

  [[noreturn]] void Exit(int code) const override { logger_->Exit(code); }

 private:
  // Shared between handles, so a threshold or setting changed on it takes effect in all of them.
  std::shared_ptr<StructuredLogger> logger_;
  Fields fields_;
};

// An empty writer drops the report. A failure to write it is ignored, so that reporting a failure
// cannot lead to another report.
void Report(const Writer& err, const std::string& text) {
  if (err) (void)err(text);
}

}  // namespace

void Logger::ExitProcess(int code) const {
  Exit(code);
  platform::Exit(code);
}

// Level is unsigned, so one upper bound is enough: 6 gives "trace", 7 and above give "unknown".
std::string_view LevelName(Level level) {
  return level < kLevelNames.size() ? kLevelNames[level] : std::string_view("unknown");
}

const std::vector<Level>& AllLevels() {
  static const std::vector<Level> all = {kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace};
  return all;
}

std::vector<Level> LevelsUpTo(Level threshold) {
  std::vector<Level> levels;
  for (Level l : AllLevels()) {
    if (l <= threshold) levels.push_back(l);
  }
  return levels;
}

// Picks the overload for the type held. Nested lists recurse, so a list of "a" and the list "b",
// "c" becomes "[a [b c]]"; an empty list becomes "[]".
std::string FieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return gofmt::Sprint(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const ErrorText& e) const { return e.text; }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l[i];
      }
      return out + "]";
    }
    std::string operator()(const FieldList& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += FieldText(l[i]);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value.v);
}

Time Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  Time t;
  t.unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The second the instant falls in, rounded down also before 1970.
  const std::int64_t sec =
      t.unix_nanos >= 0 ? t.unix_nanos / 1000000000 : -((-t.unix_nanos + 999999999) / 1000000000);
  // The zone is looked up for the instant just read, so offset and time belong together even
  // around a clock change. One nanosecond before 1970 counts as second -1, not 0.
  platform::LocalZone zone = platform::ZoneAt(sec);
  t.utc_offset = zone.utc_offset;
  t.zone = std::move(zone.name);
  return t;
}

StructuredLogger::StructuredLogger()
    : level_(kInfo),
      settings_(std::make_shared<const Settings>(Settings{
          .out = StdoutWriter(),
          .formatter = std::make_shared<ConsoleFormatter>(false),
          .hooks = {},
          .exit = [](int code) { platform::Exit(code); },
          .clock = Now,
          .err = StderrWriter(),
      })) {}

std::shared_ptr<const StructuredLogger::Settings> StructuredLogger::Current() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Copy, edit and swap happen under one lock, so two setters at once cannot lose each other's
// change. The callback runs with mu_ held and must not call Current or a setter, which would lock
// it again.
template <class F>
void StructuredLogger::Change(F change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Settings>(*settings_);
  change(*next);
  settings_ = std::move(next);
}

void StructuredLogger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_.store(level, std::memory_order_relaxed);
}

Level StructuredLogger::GetLevel() const { return level_.load(std::memory_order_relaxed); }

bool StructuredLogger::IsLevelEnabled(Level level) const { return level <= GetLevel(); }

void StructuredLogger::SetOutput(Writer out) {
  Change([&](Settings& s) { s.out = std::move(out); });
}

void StructuredLogger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  if (!formatter) return;
  Change([&](Settings& s) { s.formatter = std::move(formatter); });
}

void StructuredLogger::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  // Asked before Change takes the lock, so Levels may itself use the logger. A level listed twice
  // would register the hook twice.
  const std::vector<Level> levels = hook->Levels();
  Change([&](Settings& s) {
    for (Level l : levels) s.hooks[l].push_back(hook);
  });
}

void StructuredLogger::SetExitFunc(std::function<void(int)> exit) {
  Change([&](Settings& s) { s.exit = std::move(exit); });
}

void StructuredLogger::SetClock(std::function<Time()> clock) {
  Change([&](Settings& s) { s.clock = clock ? std::move(clock) : std::function<Time()>(Now); });
}

void StructuredLogger::SetErrorOutput(Writer err) {
  Change([&](Settings& s) { s.err = std::move(err); });
}

void StructuredLogger::Handle(Level level, const Fields& fields, std::string message) {
  // Tested here as well as in Log and Logf, for Emit reaches this point without a test.
  if (!IsLevelEnabled(level)) return;
  // Kept through the delivery: a hook may change the settings.
  const std::shared_ptr<const Settings> s = Current();
  Entry entry;
  entry.fields = fields;
  entry.time = s->clock();
  entry.level = level;
  entry.message = std::move(message);

  if (auto it = s->hooks.find(level); it != s->hooks.end()) {
    for (const auto& hook : it->second) {
      if (auto failed = hook->Fire(entry)) {
        if (FirstReport(*failed))
          Report(s->err, gofmt::Sprintf("Failed to fire hook: %v\n", *failed));
        // Leaves only the hook loop; the own output below still gets the entry.
        break;
      }
    }
  }

  // A discarding output never shows anything, so the entry is not formatted.
  if (!s->out) return;
  auto bytes = s->formatter->Format(entry);
  if (!bytes) {
    Report(s->err, gofmt::Sprintf("Failed to obtain reader, %v\n", bytes.error()));
    return;
  }
  // Taken after formatting, so slow formatting does not hold up other threads. The writer runs
  // under this lock and must not log through the same logger.
  std::lock_guard lock(out_mu_);
  if (auto failed = s->out(*bytes)) {
    if (FirstReport(*failed))
      Report(s->err, gofmt::Sprintf("Failed to write to log, %v\n", *failed));
  }
}

// The flag is common to hooks and own output: once either has reported a closed output, neither
// does so again. The exchange lets just one of several racing threads see false and report.
bool StructuredLogger::FirstReport(const errors::Error& failed) {
  if (!failed.Is(platform::ErrOutputClosed())) return true;
  return !output_closed_reported_.exchange(true, std::memory_order_relaxed);
}

void StructuredLogger::Exit(int code) {
  // Copies the function, because the temporary settings pointer is released at the end of this
  // statement.
  const std::function<void(int)> exit = Current()->exit;
  if (exit) exit(code);
  // An exit action that returns still ends the process.
  platform::Exit(code);
}

std::shared_ptr<Logger> NewHandle(std::shared_ptr<StructuredLogger> logger, Fields fields) {
  // Without a logger the handle gets a new one with the default settings, so logger_ is not null.
  if (!logger) logger = std::make_shared<StructuredLogger>();
  return std::make_shared<handle>(std::move(logger), std::move(fields));
}

}  // namespace goutils::log
