// The adapter model printed for --model, and its generator.
//
// The generator walks the static description (json::TypeInfo) of an adapter's
// state record breadth-first and turns its state tags into input and output
// paths, described record types and descriptions. It runs on the main thread
// only; warnings go to log::GlobalLogger().
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/json/json.h"

namespace sdk {

struct CustomField {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
};

struct AdapterConfig {
  std::vector<std::string> Command;
  std::optional<std::vector<std::string>> In;   // nullopt is written as null
  std::optional<std::vector<std::string>> Out;  // nullopt is written as null
};

struct AdapterModel {
  std::string Name;
  std::string Type;
  std::string Stage;
  AdapterConfig Config;
  std::map<std::string, std::map<std::string, CustomField>> Types;
  std::map<std::string, CustomField> Model;
};

// A model with empty Types and Model, Stage "STAGE_PLACE_HOLDER" and
// Config.Command holding the last element of the program's path (argument zero).
AdapterModel NewAdapterModel();

// Fills `model` from the description of the state record (a record, or a
// pointer to one). Returns the first rule broken; warnings are logged.
goutils::errors::Status parseStructTagsFromState(AdapterModel& model,
                                                 const goutils::json::TypeInfo& state);

}  // namespace sdk
