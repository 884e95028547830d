#include "adapter-sdk/sdk/model.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "goutils/errors/errorf.h"
#include "goutils/log/logger.h"
#include "goutils/platform/platform.h"
#include "goutils/text/text.h"

namespace sdk {

namespace json = goutils::json;
using goutils::errors::Error;
using goutils::errors::Errorf;
using goutils::errors::Fail;
using goutils::errors::Result;
using goutils::errors::Status;

// Compared with the output of orvendTypeName, which drops one pointer, so "*string" and
// "[]*string" are simple too. Names must match in full: "int64" and "float64" are not here, so
// such fields enter the walk and are refused there.
const std::set<std::string, std::less<>> simpleTypes = {
    "int", "float", "string", "bool", "[]string", "[]int", "[]bool", "[]float",
};

namespace {

bool IsSimple(const json::TypeInfo& type) { return simpleTypes.contains(orvendTypeName("", type)); }

// A letter, a decimal digit or an underscore.
bool IsWordRune(char32_t r) {
  return r == '_' || goutils::text::IsLetter(r) || goutils::text::IsDigit(r);
}

// Upper-cases the first letter of `piece` and every letter that follows a
// character other than a letter, digit or underscore. A byte of invalid UTF-8
// is kept as it is and counts as such a character.
std::string TitleCase(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  bool at_start = true;
  while (!piece.empty()) {
    const goutils::text::Decoded d = goutils::text::DecodeRune(piece);
    if (d.rune == goutils::text::kRuneError && d.width == 1) {
      out.push_back(piece[0]);
      at_start = true;
    } else {
      const bool upper = at_start && goutils::text::IsLetter(d.rune);
      goutils::text::AppendRune(out, upper ? goutils::text::ToUpperRune(d.rune) : d.rune);
      at_start = !IsWordRune(d.rune);
    }
    piece.remove_prefix(d.width);
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A type description that lacks a part the walk needs; never expected from
// TypeOf<T>(), reported instead of dereferenced.
Error Incomplete(std::string_view ns, const json::TypeInfo& type) {
  return Errorf("parse %s of type %s error: incomplete type description", ns, type.text);
}

// A task is fully determined, up to the names in it, by the field it expands
// (its place in its record's field list) and its OnlyParseType.
using TaskKey = std::pair<const json::FieldInfo*, bool>;

// What the walk has seen so far.
struct WalkState {
  std::deque<bfsTask> queue;
  std::set<TaskKey> queued;  // keys of every task ever queued
  // The first record met again among its own enclosing records. From then on
  // the walk cannot succeed: it ends with an error or goes on for ever.
  Status repetition;
};

// Queues `task`. Once the walk cannot succeed only the first error in walk
// order matters; a task whose key was queued before then only repeats that
// earlier task one level or more further down, its errors included, and is
// left out, so the walk ends.
void Enqueue(WalkState& walk, const json::FieldInfo* origin, bfsTask task) {
  const TaskKey key{origin, task.OnlyParseType};
  if (!walk.queued.insert(key).second && walk.repetition) return;
  walk.queue.push_back(std::move(task));
}

// Processes one task of the walk; new tasks go to the back of the queue.
Status ProcessTask(const bfsTask& task, AdapterModel& model, WalkState& walk) {
  const json::FieldInfo& field = task.Field;
  const bool tagged = !field.state_tag.empty();
  const json::TypeInfo* x = field.type;
  if (x == nullptr)
    return Errorf("parse %s error: field %s has no type", task.Namespace, field.name);

  bool is_list = false;
  if (isArrayType(*x)) {
    if (!tagged && !task.OnlyParseType) {
      return Errorf("parse %s of type %s error: array custom type must have state tag",
                    task.Namespace, orvendTypeName("", *x));
    }
    is_list = true;
    if (x->elem == nullptr) return Incomplete(task.Namespace, *x);
    x = x->elem;
  }
  if (x->kind == json::Kind::kPointer) {
    if (x->elem == nullptr) return Incomplete(task.Namespace, *x);
    x = x->elem;
  }

  std::string ns = task.Namespace;
  if (x->kind == json::Kind::kMap) {
    ns += ".*";
    if (x->elem == nullptr) return Incomplete(task.Namespace, *x);
    x = x->elem;
    if (x->kind == json::Kind::kPointer) {
      if (x->elem == nullptr) return Incomplete(task.Namespace, *x);
      x = x->elem;
    }
    if (tagged) {
      return Errorf("parse %s of type %s error: map field cannot have state tag", task.Namespace,
                    orvendTypeName("", *x));
    }
    if (x->kind != json::Kind::kRecord) {
      return Errorf("parse %s of type %s error: map value must be a struct", task.Namespace,
                    orvendTypeName("", *x));
    }
  }

  // Only records (reached directly, through one pointer, as list elements or
  // as map values) have fields to walk.
  if (x->kind != json::Kind::kRecord) {
    return Errorf(
        "parse %s of type %s error: custom type must be a struct, a list of structs or a map "
        "of structs",
        task.Namespace, field.type->text);
  }
  if (!walk.repetition &&
      std::find(task.Ancestry.begin(), task.Ancestry.end(), x) != task.Ancestry.end()) {
    walk.repetition =
        Errorf("parse %s of type %s error: type contains itself", task.Namespace, x->text);
  }

  std::vector<const json::TypeInfo*> ancestry = task.Ancestry;
  ancestry.push_back(x);

  const bool describes = task.OnlyParseType || tagged;
  std::map<std::string, CustomField> described;
  for (const json::FieldInfo& g : x->fields) {
    const std::string j = getValidJSONTag(g, *x);
    if (j.empty()) continue;
    const std::string path = ns.empty() ? j : ns + "." + j;
    if (g.type == nullptr) return Errorf("parse %s error: field %s has no type", path, g.name);

    if (describes) {
      auto custom = createCustomField(path, *x, g);
      if (!custom) return custom.error();
      described.insert_or_assign(j, std::move(*custom));
    }
    if (!IsSimple(*g.type)) {
      Enqueue(walk, &g,
              bfsTask{
                  .Namespace = path,
                  .Field = g,
                  .ParentType = x,
                  .OnlyParseType = is_list || task.OnlyParseType,
                  .Ancestry = ancestry,
              });
    } else if (!describes) {
      if (auto err = addFieldToModel(path, model, *x, g)) return err;
    }
  }

  if (describes) model.Types.insert_or_assign(orvendTypeName(ns, *x), std::move(described));

  if (tagged && !task.OnlyParseType) {
    const std::string name = is_list ? ns : ns + ".*";
    if (auto err = addFieldToModel(name, model, *task.ParentType, field)) return err;
  }
  return std::nullopt;
}

// The last element of a program path: directories (separated by '/' or '\')
// and a leading drive ("C:") removed.
std::string ProgramBaseName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  }
  if (path.empty()) return ".";
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (path.size() > 1 && is_sep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && is_sep(path[0])) return std::string(path);
  const std::size_t at = path.find_last_of("/\\");
  if (at != std::string_view::npos) path.remove_prefix(at + 1);
  return std::string(path);
}

}  // namespace

AdapterModel NewAdapterModel() {
  AdapterModel model;
  model.Stage = "STAGE_PLACE_HOLDER";
  const auto& args = goutils::platform::Args();
  model.Config.Command = {ProgramBaseName(args.empty() ? std::string_view() : args[0])};
  return model;
}

bool isArrayType(const json::TypeInfo& type) {
  return type.kind == json::Kind::kList || type.kind == json::Kind::kArray;
}

std::string orvendTypeName(std::string_view ns, const json::TypeInfo& type) {
  std::string_view s = type.text;
  const bool list_name = s.starts_with("[]") || s.starts_with("*[]");

  std::string name;
  if (s.find("struct {") != std::string_view::npos && !ns.empty()) {
    // An anonymous record is named after its place: "scan.result.*" gives ScanResult.
    if (ns.ends_with(".*")) ns.remove_suffix(2);
    for (std::string_view piece : Split(ns, '.')) name += TitleCase(piece);
  } else {
    if (s.starts_with('*')) s.remove_prefix(1);
    if (s.starts_with("[]")) s.remove_prefix(2);
    const std::size_t dot = s.rfind('.');
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
    if (s.starts_with('*')) s.remove_prefix(1);
    name = std::string(s);
  }
  return list_name ? "[]" + name : name;
}

std::string getValidJSONTag(const json::FieldInfo& field, const json::TypeInfo& parent) {
  const std::string_view tag = field.json_tag;
  const std::string name(tag.substr(0, tag.find(',')));
  if (name.empty()) {
    goutils::log::GlobalLogger().Warnf("Field %s in %s do not have JSON tag", field.name,
                                       orvendTypeName("", parent));
    return {};
  }
  if (name == "-") return {};
  return name;
}

Result<StateTag> getValidStateTag(const std::string& name, const json::FieldInfo& field) {
  const std::vector<std::string_view> pieces = Split(field.state_tag, ',');
  if (pieces.size() == 1 && pieces[0].empty()) return StateTag{};
  if (pieces.size() > 2) {
    return Fail(Errorf(
        R"(parse resource '%s' state tag '%s' error: the correct syntax should be 'state:"stateType[,sensitive]"' or 'state:"sensitive"')",
        name, field.state_tag));
  }
  if (pieces.size() == 2) {
    if (pieces[1] != "sensitive") {
      return Fail(
          Errorf("parse resource '%s' state tag error: invalid sensitive tag '%s', it can only be "
                 "'sensitive'",
                 name, pieces[1]));
    }
    return StateTag{.Type = std::string(pieces[0]), .Sensitive = true};
  }
  if (pieces[0] == "sensitive") return StateTag{.Type = {}, .Sensitive = true};
  return StateTag{.Type = std::string(pieces[0]), .Sensitive = false};
}

Result<std::string> parseDescription(const std::string& /*name*/, const json::TypeInfo& parent,
                                     const json::FieldInfo& field) {
  const std::string method = field.name + "Desc";
  const json::DescriptionFn* found = nullptr;
  // Functions of the record itself come before those of a pointer to it.
  for (const bool on_pointer : {false, true}) {
    for (const json::DescriptionFn& fn : parent.descriptions) {
      if (fn.on_pointer == on_pointer && fn.name == method) {
        found = &fn;
        break;
      }
    }
    if (found != nullptr) break;
  }
  const std::string parent_name = orvendTypeName("", parent);
  if (found == nullptr) {
    return Fail(
        Errorf("cant find description method for %s, please define a method '%s() string' in %s",
               field.name, method, parent_name));
  }
  if (found->parameter_count != 0 || found->results.size() != 1 || found->results[0] != "string" ||
      !found->call) {
    return Fail(
        Errorf("wrong signature of %s.%s, should be '%s() string'", parent_name, method, method));
  }
  return found->call();
}

Result<CustomField> createCustomField(const std::string& name, const json::TypeInfo& parent,
                                      const json::FieldInfo& field) {
  auto tag = getValidStateTag(name, field);
  if (!tag) return Fail(tag.error());
  CustomField custom;
  custom.Type = orvendTypeName(name, *field.type);
  custom.IsSensitive = tag->Sensitive;
  // A missing or ill-shaped description costs a warning and leaves Description empty; only a bad
  // state tag makes this function fail.
  if (auto desc = parseDescription(name, parent, field)) {
    custom.Description = std::move(*desc);
  } else {
    goutils::log::GlobalLogger().Warn(desc.error().Text());
  }
  return custom;
}

Status addFieldToModel(const std::string& name, AdapterModel& model, const json::TypeInfo& parent,
                       const json::FieldInfo& field) {
  auto tag = getValidStateTag(name, field);
  if (!tag) return tag.error();
  if (tag->Type.empty()) {
    return Errorf("add resource '%s' to model error: should have state tag", name);
  }
  if (tag->Type == "in") {
    // Created with the first path, so a model without inputs keeps nullopt.
    if (!model.Config.In) model.Config.In.emplace();
    model.Config.In->push_back(name);
  } else if (tag->Type == "out") {
    if (!model.Config.Out) model.Config.Out.emplace();
    model.Config.Out->push_back(name);
  } else {
    return Errorf(
        "parse state type of resource '%s' error: invalid state type '%s', available types are "
        "'in' or 'out'",
        name, tag->Type);
  }

  // Reads the tag that already passed above, so this cannot leave a path listed without its Model
  // entry.
  auto custom = createCustomField(name, parent, field);
  if (!custom) return custom.error();
  std::string key = name;
  // The path "scan.result.*" is listed as such in Config but described under "scan.result". A star
  // in the middle, as in "scan.jobs.*.status", stays.
  if (key.ends_with(".*")) key.resize(key.size() - 2);
  model.Model.insert_or_assign(std::move(key), std::move(*custom));
  return std::nullopt;
}

Status parseStructTagsFromState(AdapterModel& model, const json::TypeInfo& state) {
  const json::TypeInfo* root = &state;
  if (root->kind == json::Kind::kPointer && root->elem != nullptr) root = root->elem;
  if (root->kind != json::Kind::kRecord) {
    return Errorf("The state %s should be a pointer to a struct", orvendTypeName("", *root));
  }

  WalkState walk;
  for (const json::FieldInfo& field : root->fields) {
    const std::string j = getValidJSONTag(field, *root);
    if (j.empty() || j == "adapters" || j == "stages") continue;
    if (field.type == nullptr) return Errorf("parse %s error: field %s has no type", j, field.name);
    if (IsSimple(*field.type)) return Errorf("cannot have first level resources: %s", field.name);
    Enqueue(walk, &field,
            bfsTask{
                .Namespace = j,
                .Field = field,
                .ParentType = root,
                .OnlyParseType = false,
                .Ancestry = {root},
            });
  }

  while (!walk.queue.empty()) {
    const bfsTask task = std::move(walk.queue.front());
    walk.queue.pop_front();
    if (auto err = ProcessTask(task, model, walk)) return err;
  }
  // No error came, so a repeating walk would never have ended.
  return walk.repetition;
}

}  // namespace sdk
