// Reading and writing the state file, whose path is the last process argument.
//
// Neither function logs or ends the process; the caller decides. Both run on
// the main thread (they read the process arguments).
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>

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

// Records where the state file's path leads as it is read (whether it is a
// symbolic link, the file it names), so that writeStateFile writes there only.
void noteLoadedPath(const std::string& path);

// Writes `document` to the state file at `path`, replacing it without ever
// leaving it truncated or half-written where a rename cannot be told from
// writing in place (platform::ReplaceFile). When the path was read by Load
// and now leads to another file (a symbolic link put in its place, a link
// that now points elsewhere, a folder on the way replaced), nothing is
// written and the error says so; a file deleted or replaced by a regular file
// in the meantime is written (a hard link to another file put in its place is
// replaced, never written through).
goutils::errors::Status writeStateFile(const std::string& path, std::string_view document);
// The same with the document handed over in pieces as it is produced; when
// `source` fails, its error is returned and the state file is left as it was.
goutils::errors::Status writeStateFile(const std::string& path,
                                       const goutils::platform::ContentSource& source);

// Why writeStateFile could not write the state file at `path` now, or
// nullopt: its error, as the save would return it, from what the save
// needs before it writes (platform::CheckReplaceFile). Changes nothing. The
// runtime asks right after the load, so that a file the run could not save
// fails at once rather than after the whole run.
goutils::errors::Status checkStateFileWritable(const std::string& path);

// The state file read whole and checked once as JSON, to be loaded into one
// record or several: the frame reads the host's log options and then the root
// record from one read and one check. Not copyable: the check views the text.
class stateText {
 public:
  // Reads the file at statePath(); a read failure is kept for load to return.
  stateText();
  stateText(const stateText&) = delete;
  stateText& operator=(const stateText&) = delete;

  // Fills `target` by the strict JSON reading rules. A read failure and a
  // decode failure both give loadError with the cause.
  template <class V>
  goutils::errors::Status load(V& target) const {
    if (readError_) return loadError(path_, *readError_);
    if (auto err = checked_->Unmarshal(target)) return loadError(path_, *err);
    return std::nullopt;
  }
  // The same as the last load: the text's memory is given back as the read
  // passes it, so that the file's text and the records made from it do not
  // stand in memory together. A load after it fails.
  template <class V>
  goutils::errors::Status loadLast(V& target) {
    if (readError_) return loadError(path_, *readError_);
    auto err = checked_->UnmarshalReleasing(target, text_);
    checked_.reset();
    readError_ = goutils::errors::Error("its text was given back by an earlier load");
    if (err) return loadError(path_, *err);
    return std::nullopt;
  }

 private:
  std::string path_;
  std::optional<goutils::errors::Error> readError_;
  std::string text_;
  std::optional<goutils::json::ValidatedText> checked_;  // views text_
};

// Fills `target` from the whole state file by the strict JSON reading rules.
// A read failure and a decode failure both give loadError with the cause.
template <class V>
goutils::errors::Status Load(V& target) {
  return stateText().loadLast(target);
}

// The state file's text for `value`: indented JSON and a line feed, or the
// marshal error (an adapter entry that is not valid JSON).
template <class V>
goutils::errors::Result<std::string> stateDocument(const V& value) {
  auto document = goutils::json::MarshalIndent(value, saveSizeHint());
  if (document) document->push_back('\n');
  return document;
}

// Writes stateDocument(value) to the state file by writeStateFile, handed
// over in pieces as it is produced, so that a large document never stands in
// memory whole beside the record it is made from. When producing it fails
// the error is returned and the file keeps its contents (a rename replaces
// it only after the whole was written; in place it is written only once the
// whole is there); a file system failure is returned.
//
// Running out of memory while producing it is such a failure too: it is
// returned as an error, never thrown past the file's replacement.
template <class V>
goutils::errors::Status Save(const V& value) {
  return writeStateFile(statePath(), [&value](const goutils::platform::ContentWriter& write) {
    try {
      if (auto err = goutils::json::MarshalIndentTo(value, write)) return err;
      return write("\n");
    } catch (const std::bad_alloc&) {
      return goutils::errors::Status(
          goutils::errors::New("out of memory while writing the state file"));
    }
  });
}

}  // namespace sdk
