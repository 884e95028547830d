// What the POSIX and the Windows side of the platform layer share: each side
// defines the calls declared here, and platform.cpp builds the system-neutral
// parts of platform.h on them. Not for use outside goutils/platform.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/platform/platform.h"

namespace goutils::platform::parts {

// `text` with its first letter lower-cased, unless the first word is all
// capitals (an abbreviation): a system's description read as a cause.
std::string LowerFirst(std::string text);

// The error "<op> <path>: <cause>".
errors::Error MakePathError(std::string_view op, std::string_view path, std::string_view cause);

// The arguments SetArgs stored.
std::vector<std::string>& ArgStore();

// ReplaceFile with the data from `source`, or `whole` when it is already in
// memory (then `source` is not called).
errors::Status Replace(const std::string& path, const ResolvedPath& where, const ContentSource& source,
                       const std::string_view* whole);

// The zone's offset and name at `unix_seconds`, asked of the system (ZoneAt
// keeps the last answer of each thread).
LocalZone ZoneOf(std::int64_t unix_seconds);

// Reads the first `n` bytes of a file into `into` in parts on several threads,
// so that a large file's memory is faulted in and filled by several cores at
// once. `read_at(into, n, offset)` reads up to `n` bytes at `offset`, stopping
// early only at the end of the file, and gives the bytes read or the system's
// error. The result: the bytes read from the start without a gap (fewer than
// `n` when the file is shorter now), or the first part's error.
template <class Error, class ReadAt>
std::expected<std::size_t, Error> ReadStartInParts(char* into, std::size_t n, const ReadAt& read_at) {
  constexpr std::size_t kPart = std::size_t{8} << 20;
  const std::size_t parts = std::clamp<std::size_t>(
      n / kPart, 1, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  const std::size_t per = n / parts;
  std::vector<std::expected<std::size_t, Error>> got(parts, std::size_t{0});
  auto read_part = [&](std::size_t i) {
    const std::size_t from = i * per, len = i + 1 == parts ? n - from : per;
    got[i] = read_at(into + from, len, static_cast<std::uint64_t>(from));
  };
  std::vector<std::thread> helpers;
  std::size_t inline_from = parts;  // parts whose thread could not be started
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      helpers.emplace_back(read_part, i);
    } catch (const std::system_error&) {
      inline_from = i;
      break;
    }
  }
  read_part(0);
  for (std::size_t i = inline_from; i < parts; ++i) read_part(i);
  for (auto& t : helpers) t.join();
  std::size_t len = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (!got[i]) return std::unexpected(got[i].error());
    len += *got[i];
    const std::size_t want = i + 1 == parts ? n - i * per : per;
    if (*got[i] < want) break;  // the file ends here now
  }
  return len;
}

}  // namespace goutils::platform::parts
