// What the POSIX and the Windows side of the platform layer share: each side
// defines the calls declared here, and platform.cpp builds the system-neutral
// parts of platform.h on them. Not for use outside goutils/platform.
#pragma once

#include <string>
#include <string_view>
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

}  // namespace goutils::platform::parts
