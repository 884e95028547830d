// Static description of the types bound by record descriptors.
//
// Every type the JSON layer can bind has one TypeInfo, made once and never
// freed; the model generator walks these. A TypeInfo is reached with
// TypeOf<T>() (json.h). After start-up everything here is only read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace goutils::json {

enum class Kind {
  kRecord,   // a record with a descriptor
  kPointer,  // std::shared_ptr<T>, std::unique_ptr<T>
  kList,     // std::vector<T> (and RawMessage, a list of bytes)
  kArray,    // std::array<T, N>
  kMap,      // std::map<std::string, V>
  kOther,    // text, bool, numbers, Value
};

struct TypeInfo;

struct FieldInfo {
  std::string name;       // program name, UpperCamelCase ("ServerURL")
  std::string json_tag;   // whole JSON tag text ("serverUrl,omitempty"); empty when none
  std::string state_tag;  // whole state tag text ("in,sensitive"); empty when none
  const TypeInfo* type = nullptr;
};

// A description function of a record ("TargetDesc"). Its shape is recorded so
// that a function of the wrong shape can be represented and reported.
struct DescriptionFn {
  std::string name;
  bool on_pointer = false;            // declared for a pointer to the record
  int parameter_count = 0;            // parameters besides the record itself
  std::vector<std::string> results;   // printed type names of the results ("string")
  std::function<std::string()> call;  // evaluates on a default-initialised record;
                                      // empty unless the shape is `() string`
};

struct TypeInfo {
  Kind kind = Kind::kOther;
  // Printed text: "string", "bool", "int", "int64", "float64", "[]string",
  // "[3]string", "*state.JobData", "map[string]*state.JobData", "state.ScanData",
  // "json.RawMessage", "interface {}", or "struct { ... }" for an anonymous record.
  std::string text;
  const TypeInfo* elem = nullptr;  // pointee, list/array element, map value
  const TypeInfo* key = nullptr;   // map key
  std::size_t length = 0;          // arrays: number of elements
  bool anonymous = false;          // record without a name
  std::vector<FieldInfo> fields;             // records: in declaration order
  std::vector<DescriptionFn> descriptions;   // records: value-receiver ones first
};

}  // namespace goutils::json
