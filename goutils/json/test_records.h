// Small records shared by the JSON tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "goutils/json/json.h"

namespace jt {

namespace json = goutils::json;

// Builds the fixture records and, for each, a JsonRecord function that ties program names, member
// pointers and tag texts together in a descriptor. The descriptor is a function-local static, so
// it is built on the first call and every later call returns the same object by reference. Members
// and Field calls follow one order, which tests rely on when they index fields by position. All
// and Omit reuse Inner as their nested record, while Tree refers to itself.
struct Inner {
  std::string A;
  std::int64_t B = 0;
  // Compares A and B memberwise. A shared_ptr to an Inner still compares by address, so a test has
  // to dereference it to compare contents.
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The parameter is unnamed and never read; its type alone selects the overload, so a null pointer
// serves as the argument.
inline const json::Record<Inner>& JsonRecord(const Inner*) {
  static const auto r = json::Record<Inner>("main.Inner")
                            .Field("A", &Inner::A, "a,omitempty", "")
                            .Field("B", &Inner::B, "b,omitempty", "");
  return r;
}

// One member of every bindable kind.
struct All {
  std::string Str;
  bool Flag = false;
  int Small = 0;
  std::int64_t Big = 0;
  std::uint32_t Unsigned = 0;
  double Real = 0;
  float Single = 0;
  std::vector<std::string> List;
  // The braces zero both elements; without them a default-initialised record would hold
  // indeterminate ints.
  std::array<int, 2> Pair{};
  std::map<std::string, std::int64_t> Counts;
  std::shared_ptr<Inner> Ptr;
  std::optional<std::string> Maybe;
  Inner Rec;
  std::map<std::string, std::shared_ptr<Inner>> Shared;
  json::Value Any;
  json::RawMessage Raw;
  std::string Hidden;
  std::string Untagged;
};
// The type test expects 18 fields, with Shared at index 13, Hidden at 16 and Untagged at 17.
// Adding or moving a Field call shifts those positions.
inline const json::Record<All>& JsonRecord(const All*) {
  static const auto r = json::Record<All>("main.All")
                            .Field("Str", &All::Str, "str", "")
                            .Field("Flag", &All::Flag, "flag", "")
                            .Field("Small", &All::Small, "small", "")
                            .Field("Big", &All::Big, "big", "")
                            .Field("Unsigned", &All::Unsigned, "unsigned", "")
                            .Field("Real", &All::Real, "real", "")
                            .Field("Single", &All::Single, "single", "")
                            .Field("List", &All::List, "list", "")
                            .Field("Pair", &All::Pair, "pair", "")
                            .Field("Counts", &All::Counts, "counts", "")
                            .Field("Ptr", &All::Ptr, "ptr", "")
                            .Field("Maybe", &All::Maybe, "maybe", "")
                            .Field("Rec", &All::Rec, "rec", "")
                            .Field("Shared", &All::Shared, "shared", "")
                            .Field("Any", &All::Any, "any", "")
                            .Field("Raw", &All::Raw, "raw", "")
                            .Field("Hidden", &All::Hidden, "-", "")
                            .Field("Untagged", &All::Untagged, "", "");
  return r;
}

// The same kinds, each left out when empty.
struct Omit {
  std::string Str;
  bool Flag = false;
  std::int64_t Num = 0;
  double Real = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::shared_ptr<Inner> Ptr;
  // Has two distinct empty-looking states: no value at all, and a value holding a list without
  // elements.
  std::optional<std::vector<std::string>> Maybe;
  json::Value Any;
  json::RawMessage Raw;
  Inner Rec;  // a record is written even when empty
};
inline const json::Record<Omit>& JsonRecord(const Omit*) {
  static const auto r = json::Record<Omit>("main.Omit")
                            .Field("Str", &Omit::Str, "str,omitempty", "")
                            .Field("Flag", &Omit::Flag, "flag,omitempty", "")
                            .Field("Num", &Omit::Num, "num,omitempty", "")
                            .Field("Real", &Omit::Real, "real,omitempty", "")
                            .Field("List", &Omit::List, "list,omitempty", "")
                            .Field("Map", &Omit::Map, "map,omitempty", "")
                            .Field("Ptr", &Omit::Ptr, "ptr,omitempty", "")
                            .Field("Maybe", &Omit::Maybe, "maybe,omitempty", "")
                            .Field("Any", &Omit::Any, "any,omitempty", "")
                            .Field("Raw", &Omit::Raw, "raw,omitempty", "")
                            .Field("Rec", &Omit::Rec, "rec,omitempty", "");
  return r;
}

// A record that reaches itself through a pointer, a list and a map.
struct Tree {
  std::string Name;
  std::shared_ptr<Tree> Next;
  // A vector of the still incomplete Tree is allowed as a member because the standard vector
  // supports incomplete element types; a plain Tree member would not compile.
  std::vector<Tree> Kids;
  std::map<std::string, std::shared_ptr<Tree>> ByName;
};
// Each of the last three fields leads back to Tree by another route, so code walking the types
// must stop at ones it has already met.
inline const json::Record<Tree>& JsonRecord(const Tree*) {
  static const auto r = json::Record<Tree>("main.Tree")
                            .Field("Name", &Tree::Name, "name,omitempty", "")
                            .Field("Next", &Tree::Next, "next,omitempty", "")
                            .Field("Kids", &Tree::Kids, "kids,omitempty", "")
                            .Field("ByName", &Tree::ByName, "byName,omitempty", "");
  return r;
}

}  // namespace jt
