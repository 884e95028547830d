// The state file's root record and the work queues a run function may change.
//
// stateFile<T> is what the whole state file is read into: the adapter's own
// record under "data", plus the host's schema, types, adapter entries and stage
// names, which the runtime does not interpret and writes back as read (minus
// members no record declares). The queue operations change the record in
// memory only; nothing here is locked (see SDKState).
#pragma once

#include <concepts>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/json/json.h"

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

}  // namespace sdk
