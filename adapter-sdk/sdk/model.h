// The adapter model printed for --model, and its generator.
//
// The generator walks the static description (json::TypeInfo) of an adapter's
// state record breadth-first and turns its state tags into input and output
// paths, described record types and descriptions. It runs on the main thread
// only; warnings go to log::GlobalLogger(). Every TypeInfo it is given must
// live for the whole process (TypeOf<T>() guarantees that).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/errors/errors.h"
#include "goutils/json/json.h"

namespace sdk {

struct CustomField {
  std::string Description;
  std::string Type;
  bool IsSensitive = false;
  friend bool operator==(const CustomField&, const CustomField&) = default;
};

struct AdapterConfig {
  std::vector<std::string> Command;
  std::optional<std::vector<std::string>> In;   // nullopt is written as null
  std::optional<std::vector<std::string>> Out;  // nullopt is written as null
  friend bool operator==(const AdapterConfig&, const AdapterConfig&) = default;
};

struct AdapterModel {
  std::string Name;
  std::string Type;
  std::string Stage;
  AdapterConfig Config;
  std::map<std::string, std::map<std::string, CustomField>> Types;
  std::map<std::string, CustomField> Model;
  friend bool operator==(const AdapterModel&, const AdapterModel&) = default;
};

inline const goutils::json::Record<CustomField>& JsonRecord(const CustomField*) {
  static const auto r =
      goutils::json::Record<CustomField>("sdk.CustomField")
          .Field("Description", &CustomField::Description, "description", "")
          .Field("Type", &CustomField::Type, "type", "")
          .Field("IsSensitive", &CustomField::IsSensitive, "isSensitive,omitempty", "");
  return r;
}

inline const goutils::json::Record<AdapterConfig>& JsonRecord(const AdapterConfig*) {
  static const auto r = goutils::json::Record<AdapterConfig>("sdk.AdapterConfig")
                            .Field("Command", &AdapterConfig::Command, "command", "")
                            .Field("In", &AdapterConfig::In, "in", "")
                            .Field("Out", &AdapterConfig::Out, "out", "");
  return r;
}

inline const goutils::json::Record<AdapterModel>& JsonRecord(const AdapterModel*) {
  static const auto r = goutils::json::Record<AdapterModel>("sdk.AdapterModel")
                            .Field("Name", &AdapterModel::Name, "name", "")
                            .Field("Type", &AdapterModel::Type, "type", "")
                            .Field("Stage", &AdapterModel::Stage, "stage", "")
                            .Field("Config", &AdapterModel::Config, "config", "")
                            .Field("Types", &AdapterModel::Types, "types", "")
                            .Field("Model", &AdapterModel::Model, "model", "");
  return r;
}

// One item of the breadth-first walk.
struct bfsTask {
  std::string Namespace;                                // dotted path of JSON names ("scan.jobs")
  goutils::json::FieldInfo Field;                       // the field to expand
  const goutils::json::TypeInfo* ParentType = nullptr;  // the record declaring Field
  bool OnlyParseType = false;                           // only add Types entries
  // The record types enclosing Field, from the state record down to
  // ParentType. A record met again among them is walked once more and again
  // below that, for ever, unless an error ends the walk.
  std::vector<const goutils::json::TypeInfo*> Ancestry;
};

// The printed type names that count as simple values. Filled during static
// initialisation, only read afterwards.
extern const std::set<std::string, std::less<>> simpleTypes;

// What a state tag says: the state type ("in", "out", or anything else as
// written) and whether the value is sensitive.
struct StateTag {
  std::string Type;
  bool Sensitive = false;
};

// A model with empty Types and Model, Stage "STAGE_PLACE_HOLDER" and
// Config.Command holding the last element of the program's path (argument zero).
AdapterModel NewAdapterModel();

// Fills `model` from the description of the state record (a record, or a
// pointer to one). Returns the first rule broken; warnings are logged. On
// failure the model is left partly filled.
goutils::errors::Status parseStructTagsFromState(AdapterModel& model,
                                                 const goutils::json::TypeInfo& state);

// Adds one input or output path `name` for `field` of `parent`.
goutils::errors::Status addFieldToModel(const std::string& name, AdapterModel& model,
                                        const goutils::json::TypeInfo& parent,
                                        const goutils::json::FieldInfo& field);

// Describes `field` of the described record `parent`.
goutils::errors::Result<CustomField> createCustomField(const std::string& name,
                                                       const goutils::json::TypeInfo& parent,
                                                       const goutils::json::FieldInfo& field);

// Reads the state tag of `field`; `name` is the resource path used in errors.
goutils::errors::Result<StateTag> getValidStateTag(const std::string& name,
                                                   const goutils::json::FieldInfo& field);

// The JSON name of `field`, or empty when the field is to be skipped (a
// missing name is warned about, "-" is not).
std::string getValidJSONTag(const goutils::json::FieldInfo& field,
                            const goutils::json::TypeInfo& parent);

// The text of the description function "<Field>Desc" of `parent`.
goutils::errors::Result<std::string> parseDescription(const std::string& name,
                                                      const goutils::json::TypeInfo& parent,
                                                      const goutils::json::FieldInfo& field);

// True for variable-length and fixed-length lists.
bool isArrayType(const goutils::json::TypeInfo& type);

// The name of `type` as the model shows it; `ns` names anonymous records.
std::string orvendTypeName(std::string_view ns, const goutils::json::TypeInfo& type);

}  // namespace sdk
