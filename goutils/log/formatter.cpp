/*
 * Turns a log entry into one output line, either console text or a compact JSON object. Times pass
 * through ToCivil, which splits nanoseconds since 1970 into calendar parts at the zone's offset,
 * and then through the padded append helpers. JSON values are written by a visitor that comes back
 * to itself through AppendJSON for nested lists, and an encoding error travels up the same path to
 * Format. Each step appends to a string owned by the caller, and nothing is kept between calls.
 */
#include "goutils/log/formatter.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "goutils/errors/errorf.h"
#include "goutils/json/json.h"

namespace goutils::log {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;  // 0..999999999
};

// Rounds towards negative infinity, where C++ division truncates towards zero, so that times
// before 1970 fall into the right second and day: -500000000 / 1000000000 gives -1 here, not 0.
// `b` must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The wall-clock reading of `t` in its own zone (proleptic Gregorian calendar).
Civil ToCivil(const Time& t) {
  const std::int64_t secs = FloorDiv(t.unix_nanos, kNanosPerSecond);
  Civil c{};
  // Because `secs` was rounded down, the remainder is not negative: -500000000 gives secs -1 and
  // nanos 500000000, half a second after 23:59:59.
  c.nanos = t.unix_nanos - secs * kNanosPerSecond;
  // The offset goes in before the split into days, so the date can change with the zone: 09:05:07
  // at offset -36000 becomes 23:05:07 of the day before.
  const std::int64_t local = secs + t.utc_offset;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t sod = local - days * kSecondsPerDay;
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod % 3600 / 60);
  c.second = static_cast<unsigned>(sod % 60);
  // Days since 1970-01-01 to year/month/day.
  const std::int64_t z = days + 719468;
  // The count now starts at 0000-03-01 and is cut into 400-year eras of 146097 days. Day 0 gives z
  // 719468, era 4 and day of era 135080.
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The terms take out the leap days before the division by 365. For day of era 135080 this is
  // (135080 - 92 + 3 - 0) / 365 = 369, and the day of the year is then 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years start in March here, which puts the leap day at the very end and lets one formula give
  // the month lengths. Day 306 gives month index 10, so day 1 of January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, hence the extra
  // one: 369 + 1600 + 1 = 1970.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// `width` counts digits only: the sign comes on top and longer numbers are not cut, so -5 at width
// 4 becomes "-0005" and 12345 stays whole.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  // Without the comparison the unsigned subtraction would wrap to a huge count for numbers longer
  // than `width`.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

void AppendDateTime(std::string& out, const Civil& c, char separator) {
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += separator;
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
}

// "+hhmm" or "-hhmm" (with a colon between hours and minutes when asked).
void AppendOffset(std::string& out, std::int32_t offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so only the magnitude is split: -12600 gives 210 minutes, printed
  // as 03 and 30. Widening before the negation keeps the smallest 32-bit value from overflowing.
  // Seconds left over in the offset are dropped.
  const std::int64_t minutes = offset < 0 ? -static_cast<std::int64_t>(offset) / 60 : offset / 60;
  AppendPadded(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendPadded(out, minutes % 60, 2);
}

// A value as encoding/json writes it; errors are written as their text.
errors::Status AppendJSON(std::string& out, const FieldValue& value);

// Has one overload for each kind of value, so 64-bit integers are printed exactly and not by way
// of a double. On failure `out` keeps what was already appended, so the caller must discard it.
struct JSONVisitor {
  std::string& out;
  errors::Status operator()(const std::string& s) const {
    json::AppendQuoted(out, s);
    return std::nullopt;
  }
  errors::Status operator()(std::int64_t i) const {
    out += std::to_string(i);
    return std::nullopt;
  }
  errors::Status operator()(std::uint64_t u) const {
    out += std::to_string(u);
    return std::nullopt;
  }
  errors::Status operator()(double d) const {
    // Fails for NaN and infinities ("json: unsupported value: NaN").
    auto text = json::Marshal(d);
    if (!text) return text.error();
    out += *text;
    return std::nullopt;
  }
  errors::Status operator()(bool b) const {
    out += b ? "true" : "false";
    return std::nullopt;
  }
  errors::Status operator()(const ErrorText& e) const {
    json::AppendQuoted(out, e.text);
    return std::nullopt;
  }
  errors::Status operator()(const std::vector<std::string>& l) const {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendQuoted(out, l[i]);
    }
    out += ']';
    return std::nullopt;
  }
  errors::Status operator()(const FieldList& l) const {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i > 0) out += ',';
      // The first element that fails ends the list and leaves its bracket open in `out`.
      if (auto err = AppendJSON(out, l[i])) return err;
    }
    out += ']';
    return std::nullopt;
  }
};

errors::Status AppendJSON(std::string& out, const FieldValue& value) {
  return std::visit(JSONVisitor{out}, value.v);
}

}  // namespace

std::string FormatConsoleTime(const Time& t) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c, ' ');
  out += '.';
  AppendPadded(out, c.nanos / 100000, 4);  // truncated, trailing zeros kept
  out += ' ';
  if (!t.zone.empty()) {
    out += t.zone;
  } else {
    AppendOffset(out, t.utc_offset, false);
  }
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendDateTime(out, ToCivil(t), 'T');
  // Only the offset decides: a named zone with offset zero also gets "Z", and other zones show
  // their offset instead of their name.
  if (t.utc_offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, t.utc_offset, true);
  }
  return out;
}

std::string colorfulLevel(bool color, Level level) {
  std::string text(LevelName(level));
  // Works for the letters a to z only, which is what LevelName must return; another character
  // would be shifted to a wrong one.
  for (char& ch : text) ch = static_cast<char>(ch - 'a' + 'A');
  if (!color) return text;
  if (level <= kError) return "\x1b[31m" + text + "\x1b[0m";
  if (level == kWarning) return "\x1b[33m" + text + "\x1b[0m";
  return text;
}

std::string getExtraLoggerNamesInfo(const Fields& fields) {
  const auto it = fields.find("extras");
  if (it == fields.end()) return "";
  std::vector<std::string> names;
  const auto& v = it->second.v;
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::string_view rest = *s;
    for (;;) {
      // A piece is stored before the end is tested, so an empty text gives one empty name and "a,"
      // gives "a" and an empty one. Without a comma, substr takes the whole rest.
      const auto comma = rest.find(',');
      names.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    names = *list;
  } else if (const auto* mixed = std::get_if<FieldList>(&v)) {
    for (const auto& element : *mixed) {
      // Only the top level is searched: numbers, errors and nested lists are passed over.
      if (const auto* text = std::get_if<std::string>(&element.v)) names.push_back(*text);
    }
  }
  if (names.empty()) return "";
  std::string out = " [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "] [";
    out += names[i];
  }
  out += ']';
  return out;
}

errors::Result<std::string> ConsoleFormatter::Format(const Entry& entry) const {
  std::string line = FormatConsoleTime(entry.time);
  line += " [";
  const auto name = entry.fields.find("logger");
  // FieldText also covers values that are not text, so a logger field of 5 shows as [5].
  line += name == entry.fields.end() ? std::string("unknown") : FieldText(name->second);
  line += ']';
  line += getExtraLoggerNamesInfo(entry.fields);
  line += ' ';
  line += colorfulLevel(Color, entry.level);
  line += ": ";
  line += entry.message;
  // The line already holds at least the ": " separator, so back() is valid even for an empty
  // message.
  if (line.back() != '\n') line += '\n';
  return line;
}

errors::Result<std::string> JSONFormatter::Format(const Entry& entry) const {
  // Every member by key, in byte order: the fields, then the entry's own
  // "time", "msg" and "level" (null here). A field named like one of those
  // is kept under "fields.<key>", replacing a field of that name.
  std::map<std::string_view, const FieldValue*> members;
  // The map holds views and pointers into `entry.fields`, not copies, so it must not outlive the
  // entry.
  for (const auto& [key, value] : entry.fields) members[key] = &value;
  static constexpr std::pair<std::string_view, std::string_view> kOwn[] = {
      {"time", "fields.time"}, {"msg", "fields.msg"}, {"level", "fields.level"}};
  for (const auto& [own, moved_to] : kOwn) {
    // Looking up a missing key inserts a null pointer, which later marks the entry's own member.
    // The reference survives the second insertion because std::map does not move its elements.
    const FieldValue*& slot = members[own];
    if (slot != nullptr) members[moved_to] = std::exchange(slot, nullptr);
  }

  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) line += ',';
    first = false;
    json::AppendQuoted(line, key);
    line += ':';
    if (value != nullptr) {
      if (auto err = AppendJSON(line, *value)) {
        // The half-built line is dropped with the error, whose cause stays reachable through %w.
        return errors::Fail(errors::Errorf("failed to marshal fields to JSON, %w", *err));
      }
    } else if (key == "time") {
      // An empty layout function falls back to RFC 3339 instead of being called.
      json::AppendQuoted(
          line, timestamp_format_ ? timestamp_format_(entry.time) : FormatRFC3339(entry.time));
    } else if (key == "msg") {
      json::AppendQuoted(line, entry.message);
    } else {
      json::AppendQuoted(line, LevelName(entry.level));
    }
  }
  line += "}\n";
  return line;
}

}  // namespace goutils::log
