#include "adapter-sdk/sdk/state_file.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "goutils/errors/errorf.h"
#include "goutils/platform/platform.h"
#include "goutils/text/text.h"

namespace sdk {

namespace {

template <class E, class Key>
void removeByLowerKey(std::vector<E>& list, std::span<const E> given, Key key) {
  if (given.empty() || list.empty()) return;
  std::set<std::string, std::less<>> drop;
  // The set owns its lowered copies, so `given` may even view `list`: nothing reads it once
  // entries are moved out below.
  for (const E& g : given) drop.insert(goutils::text::ToLower(key(g)));
  std::vector<E> kept;
  kept.reserve(list.size());
  for (E& e : list) {
    if (!drop.contains(goutils::text::ToLower(key(e)))) kept.push_back(std::move(e));
  }
  list = std::move(kept);
}

}  // namespace

void removeLowerCased(std::vector<std::string>& list, std::span<const std::string> names) {
  removeByLowerKey(list, names, [](const std::string& s) -> std::string_view { return s; });
}

void removeLowerCased(std::vector<goutils::json::RawMessage>& list,
                      std::span<const goutils::json::RawMessage> entries) {
  removeByLowerKey(list, entries,
                   [](const goutils::json::RawMessage& m) -> std::string_view { return m.text(); });
}

std::string statePath() {
  const auto& args = goutils::platform::Args();
  if (args.empty()) return std::string();
  return args.back();
}

goutils::errors::Error loadError(const std::string& path, const goutils::errors::Error& cause) {
  return goutils::errors::Errorf(
      "An input json file was expected as the last argument of the adapter command, but failed "
      "to read file %q: %w",
      path, cause);
}

stateText::stateText() : path_(statePath()) {
  noteLoadedPath(path_);
  auto content = goutils::platform::ReadFile(path_);
  if (!content) {
    readError_ = content.error();
    return;
  }
  text_ = std::move(*content);
  checked_.emplace(text_);
}

namespace {
// The path Load last read and where it led then. Load and Save run on the
// main thread only.
struct loadedPath {
  std::string path;
  goutils::platform::ResolvedPath where;
};
std::optional<loadedPath>& lastLoaded() {
  static std::optional<loadedPath> loaded;
  return loaded;
}

std::string folderOf(const std::string& location) {
  const auto slash = location.find_last_of('/');
  return slash == 0 ? "/" : location.substr(0, slash);
}

// Why the state file may not be written where `now` leads, given where it
// led when it was read; nullopt when it may.
goutils::errors::Status changedSinceLoad(const std::string& path,
                                         const goutils::platform::ResolvedPath& read,
                                         const goutils::platform::ResolvedPath& now) {
  using goutils::errors::Errorf;
  if (now.location != read.location) {
    return Errorf("the folder of the state file %q now leads to %q instead of %q; not written",
                  path, folderOf(now.location), folderOf(read.location));
  }
  if (!now.is_link) return std::nullopt;
  if (!read.is_link) {
    return Errorf("the state file %q was replaced by a symbolic link during the run; not written",
                  path);
  }
  if (now.file != read.file) {
    return Errorf("the state file %q now links to %q instead of %q; not written", path, now.file,
                  read.file);
  }
  return std::nullopt;
}
}  // namespace

void noteLoadedPath(const std::string& path) {
  auto where = goutils::platform::ResolvePath(path);
  if (!where) {
    // Unresolvable: the read fails too, and nothing is saved.
    lastLoaded().reset();
    return;
  }
  lastLoaded() = loadedPath{path, std::move(*where)};
}

namespace {
// Where the state file at `path` may be written now, or why it may not.
goutils::errors::Result<goutils::platform::ResolvedPath> saveTarget(const std::string& path) {
  auto now = goutils::platform::ResolvePath(path);
  if (!now) return now;
  if (const auto& read = lastLoaded(); read && read->path == path) {
    if (auto err = changedSinceLoad(path, read->where, *now)) return goutils::errors::Fail(*err);
    // Written in place, if at all, only into the file that was read.
    now->id = read->where.id;
  }
  return now;
}
}  // namespace

goutils::errors::Status checkStateFileWritable(const std::string& path) {
  auto where = saveTarget(path);
  if (!where) return where.error();
  return goutils::platform::CheckReplaceFile(path, *where);
}

goutils::errors::Status writeStateFile(const std::string& path,
                                       const goutils::platform::ContentSource& source) {
  auto where = saveTarget(path);
  if (!where) return where.error();
  return goutils::platform::ReplaceFile(path, *where, source);
}

}  // namespace sdk
