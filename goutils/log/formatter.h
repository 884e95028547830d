// The console line and JSON line formatters and their pieces.
#pragma once

#include <functional>
#include <string>

#include "goutils/log/logger.h"

namespace goutils::log {

// "2024-11-21 09:05:07.0420 UTC": date, 24-hour time, four truncated digits
// of the fraction, then the zone abbreviation, or ±hhmm when it has none.
std::string FormatConsoleTime(const Time& t);
// RFC 3339 with the zone offset: "2024-11-21T10:05:07+01:00", "...Z" for UTC.
std::string FormatRFC3339(const Time& t);

// The level's upper-case name, in red (0-2) or yellow (3) when `color` is set.
std::string colorfulLevel(bool color, Level level);
// " [a] [b]" from the field "extras" (a comma-separated text, a list of texts,
// or the texts of a mixed list); empty when there are no names.
std::string getExtraLoggerNamesInfo(const Fields& fields);

// "<time> [<logger>]<extras> <LEVEL>: <message>" and a line feed. Never fails.
class ConsoleFormatter : public Formatter {
 public:
  ConsoleFormatter() = default;
  explicit ConsoleFormatter(bool color) : Color(color) {}
  errors::Result<std::string> Format(const Entry& entry) const override;

  bool Color = false;
};

// One compact JSON object per entry, keys in byte order, followed by a line
// feed: the fields (error values as their text; "time", "msg" and "level"
// moved to "fields.time" and so on) plus "time", "msg" and "level". Fails
// when a field cannot be encoded (a non-finite number).
class JSONFormatter : public Formatter {
 public:
  using TimeLayout = std::function<std::string(const Time&)>;
  JSONFormatter() = default;
  explicit JSONFormatter(TimeLayout layout) : timestamp_format_(std::move(layout)) {}
  errors::Result<std::string> Format(const Entry& entry) const override;

 private:
  TimeLayout timestamp_format_ = FormatRFC3339;
};

}  // namespace goutils::log
