// Reading and writing the state file, whose path is the last process argument.
//
// Neither function logs or ends the process; the caller decides. Both run on
// the main thread (they read the process arguments).
#pragma once

#include <cstddef>
#include <string>

#include "goutils/errors/errors.h"
#include "goutils/json/json.h"
#include "goutils/platform/platform.h"

namespace sdk {

// The state file's path: the last process argument, which is the program's own
// name when there is no other argument.
std::string statePath();

// The load error for `path` with `cause` attached:
// "An input json file was expected as the last argument of the adapter command,
// but failed to read file "<path>": <cause>".
goutils::errors::Error loadError(const std::string& path, const goutils::errors::Error& cause);

// The size of the state file last read by Load (0 before any), and the room
// Save reserves from it: the written document is mostly the one read, so a
// large one is then produced without being copied as it grows.
void noteLoadedSize(std::size_t size);
std::size_t saveSizeHint();

// Fills `target` from the whole state file by the strict JSON reading rules.
// A read failure and a decode failure both give loadError with the cause.
template <class V>
goutils::errors::Status Load(V& target) {
  const std::string path = statePath();
  auto content = goutils::platform::ReadFile(path);
  if (!content) return loadError(path, content.error());
  noteLoadedSize(content->size());
  if (auto err = goutils::json::Unmarshal(*content, target)) return loadError(path, *err);
  return std::nullopt;
}

// The state file's text for `value`: indented JSON and a line feed, or the
// marshal error (an adapter entry that is not valid JSON).
template <class V>
goutils::errors::Result<std::string> stateDocument(const V& value) {
  auto document = goutils::json::MarshalIndent(value, saveSizeHint());
  if (document) document->push_back('\n');
  return document;
}

// Writes stateDocument(value) to the state file. The whole document is
// produced first: when that fails the error is returned and the file is not
// touched. The file is replaced without ever being left truncated or
// half-written; a file system failure is returned.
template <class V>
goutils::errors::Status Save(const V& value) {
  auto document = stateDocument(value);
  if (!document) return document.error();
  return goutils::platform::ReplaceFile(statePath(), *document);
}

}  // namespace sdk
