// The state file: its root record, the work queues a run function may change,
// and its reading and writing (the path is the last process argument).
//
// stateFile<T> is what the whole state file is read into: the adapter's own
// record under "data", plus the host's schema, types, adapter entries and stage
// names, which the runtime does not interpret and writes back as read (minus
// members no record declares). The queue operations change the record in
// memory only; nothing here is locked (see SDKState). Load and Save neither
// log nor end the process; the caller decides. Both run on the main thread
// (they read the process arguments).
#pragma once

#include <concepts>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/json/json.h"
#include "goutils/platform/platform.h"

namespace sdk {

// A host schema entry: members are left out when empty.
struct Schema {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
};

// A member of a host type: always written with all three members.
struct Field {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
};

inline const goutils::json::Record<Schema>& JsonRecord(const Schema*) {
  static const auto r =
      goutils::json::Record<Schema>("sdk.Schema")
          .Field("Description", &Schema::Description, "description,omitempty", "")
          .Field("Type", &Schema::Type, "type,omitempty", "")
          .Field("IsSensitive", &Schema::IsSensitive, "isSensitive,omitempty", "");
  return r;
}

inline const goutils::json::Record<Field>& JsonRecord(const Field*) {
  static const auto r = goutils::json::Record<Field>("sdk.Field")
                            .Field("Description", &Field::Description, "description", "")
                            .Field("Type", &Field::Type, "type", "")
                            .Field("IsSensitive", &Field::IsSensitive, "isSensitive", "");
  return r;
}

// Removes from `list` every entry equal to one of `names` apart from letter
// case (simple lower-case mapping), keeping the order of the others.
void removeLowerCased(std::vector<std::string>& list, std::span<const std::string> names);
// The same over adapter entries, compared as texts (not as JSON values).
void removeLowerCased(std::vector<goutils::json::RawMessage>& list,
                      std::span<const goutils::json::RawMessage> entries);

namespace detail {
template <class A>
concept TextLike = std::convertible_to<const A&, std::string_view>;
template <class A>
concept AdapterEntryLike = TextLike<A> || std::same_as<A, goutils::json::RawMessage>;

template <class A>
goutils::json::RawMessage toEntry(const A& a) {
  if constexpr (std::same_as<A, goutils::json::RawMessage>) {
    return a;
  } else {
    return goutils::json::RawMessage{std::string(std::string_view(a))};
  }
}
}  // namespace detail

// What a run function receives: the stage and adapter queue operations. Each
// takes any number of arguments, none included. Not thread-safe: a run function
// calling them from several threads serialises the calls itself, and none may
// run after the run function has returned (the runtime then writes the record).
template <class T>
class SDKState {
 public:
  virtual ~SDKState() = default;

  // Removes every adapter entry whose lower-cased text equals a lower-cased given entry.
  virtual void DeQueAdapters(std::span<const goutils::json::RawMessage> entries) = 0;
  // Removes every stage equal to a given name apart from letter case, duplicates included.
  virtual void DeQueStages(std::span<const std::string> names) = 0;
  // Appends the entries as they are; their JSON is not examined here (Save reports it).
  virtual void QueueUpAdapters(std::span<const goutils::json::RawMessage> entries) = 0;
  // Appends the names in the order given; names already present are appended again.
  virtual void QueueUpStages(std::span<const std::string> names) = 0;

  void DeQueAdapters(std::initializer_list<goutils::json::RawMessage> entries) {
    DeQueAdapters(std::span<const goutils::json::RawMessage>(entries.begin(), entries.size()));
  }
  void QueueUpAdapters(std::initializer_list<goutils::json::RawMessage> entries) {
    QueueUpAdapters(std::span<const goutils::json::RawMessage>(entries.begin(), entries.size()));
  }
  void DeQueStages(std::initializer_list<std::string> names) {
    DeQueStages(std::span<const std::string>(names.begin(), names.size()));
  }
  void QueueUpStages(std::initializer_list<std::string> names) {
    QueueUpStages(std::span<const std::string>(names.begin(), names.size()));
  }

  // Variadic forms: DeQueStages("scan", name), QueueUpAdapters(R"({"name":"b"})").
  template <detail::AdapterEntryLike... A>
  void DeQueAdapters(const A&... entries) {
    const std::vector<goutils::json::RawMessage> v{detail::toEntry(entries)...};
    DeQueAdapters(std::span<const goutils::json::RawMessage>(v));
  }
  template <detail::AdapterEntryLike... A>
  void QueueUpAdapters(const A&... entries) {
    const std::vector<goutils::json::RawMessage> v{detail::toEntry(entries)...};
    QueueUpAdapters(std::span<const goutils::json::RawMessage>(v));
  }
  template <detail::TextLike... A>
  void DeQueStages(const A&... names) {
    const std::vector<std::string> v{std::string(std::string_view(names))...};
    DeQueStages(std::span<const std::string>(v));
  }
  template <detail::TextLike... A>
  void QueueUpStages(const A&... names) {
    const std::vector<std::string> v{std::string(std::string_view(names))...};
    QueueUpStages(std::span<const std::string>(v));
  }
};

// The state file's root record. Data is owned (absent = null); a null entry of
// Schema, Types or Adapters is kept and written back as null.
template <class T>
struct stateFile final : SDKState<T> {
  std::shared_ptr<T> Data;
  std::map<std::string, std::shared_ptr<sdk::Schema>> Schema;
  std::map<std::string, std::optional<std::map<std::string, sdk::Field>>> Types;
  std::vector<goutils::json::RawMessage> Adapters;
  std::vector<std::string> Stages;

  using SDKState<T>::DeQueAdapters;
  using SDKState<T>::DeQueStages;
  using SDKState<T>::QueueUpAdapters;
  using SDKState<T>::QueueUpStages;

  void DeQueAdapters(std::span<const goutils::json::RawMessage> entries) override {
    removeLowerCased(Adapters, entries);
  }
  void DeQueStages(std::span<const std::string> names) override { removeLowerCased(Stages, names); }
  void QueueUpAdapters(std::span<const goutils::json::RawMessage> entries) override {
    Adapters.insert(Adapters.end(), entries.begin(), entries.end());
  }
  void QueueUpStages(std::span<const std::string> names) override {
    Stages.insert(Stages.end(), names.begin(), names.end());
  }
};

template <class T>
const goutils::json::Record<stateFile<T>>& JsonRecord(const stateFile<T>*) {
  using S = stateFile<T>;
  static const auto r = goutils::json::Record<S>("sdk.stateFile")
                            .Field("Data", &S::Data, "data,omitempty", "")
                            .Field("Schema", &S::Schema, "schema,omitempty", "")
                            .Field("Types", &S::Types, "types,omitempty", "")
                            .Field("Adapters", &S::Adapters, "adapters,omitempty", "")
                            .Field("Stages", &S::Stages, "stages,omitempty", "");
  return r;
}

// ------------------------------------------------------- reading and writing

// The state file's path: the last process argument, which is the program's own
// name when there is no other argument.
std::string statePath();

// The load error for `path` with `cause` attached:
// "An input json file was expected as the last argument of the adapter command,
// but failed to read file "<path>": <cause>".
goutils::errors::Error loadError(const std::string& path, const goutils::errors::Error& cause);

// Records where the state file's path leads as it is read (whether it is a
// symbolic link, the file it names), so that writeStateFile writes there only.
void noteLoadedPath(const std::string& path);

// Writes the document `source` hands over in pieces as it is produced to the
// state file at `path`, replacing it without ever leaving it truncated or
// half-written where a rename cannot be told from writing in place
// (platform::ReplaceFile); when `source` fails, its error is returned and the
// state file is left as it was. When the path was read by Load and now leads
// to another file (a symbolic link put in its place, a link that now points
// elsewhere, a folder on the way replaced), nothing is written and the error
// says so; a file deleted or replaced by a regular file in the meantime is
// written (a hard link to another file put in its place is replaced, never
// written through).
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
  auto document = goutils::json::MarshalIndent(value);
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
