// The parts of the platform layer that read the same on every system, built
// on the calls each system's file defines (platform_parts.h).
#include "goutils/platform/platform.h"

#include <utility>

#include "goutils/platform/platform_parts.h"

namespace goutils::platform {

namespace parts {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

errors::Error MakePathError(std::string_view op, std::string_view path, std::string_view cause) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(cause);
  return errors::New(std::move(text));
}

std::vector<std::string>& ArgStore() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace parts

void SetArgs(std::vector<std::string> args) { parts::ArgStore() = std::move(args); }

const std::vector<std::string>& Args() { return parts::ArgStore(); }

const errors::Error& ErrOutputClosed() {
  static const errors::Error err("the reading end of the output is closed");
  return err;
}

errors::Status ReplaceFile(const std::string& path, const ResolvedPath& where,
                           std::string_view data) {
  return parts::Replace(path, where, nullptr, &data);
}

errors::Status ReplaceFile(const std::string& path, const ResolvedPath& where,
                           const ContentSource& source) {
  return parts::Replace(path, where, source, nullptr);
}

errors::Status ReplaceFile(const std::string& path, std::string_view data) {
  auto where = ResolvePath(path);
  if (!where) return where.error();
  return ReplaceFile(path, *where, data);
}

LocalZone ZoneAt(std::int64_t unix_seconds) {
  // The answer for the second last asked on this thread: the system's zone
  // conversion is dear (the C library's takes a process-wide lock).
  struct Reading {
    bool valid = false;
    std::int64_t sec = 0;
    LocalZone zone;
  };
  thread_local Reading last;
  if (last.valid && last.sec == unix_seconds) return last.zone;
  last.zone = parts::ZoneOf(unix_seconds);
  last.sec = unix_seconds;
  last.valid = true;
  return last.zone;
}

}  // namespace goutils::platform
