// Record descriptors and the TypeOf registry: tag parsing, member matching,
// printed texts of anonymous records and the fill lock.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/json/json.h"
#include "goutils/text/text.h"

namespace goutils::json::detail {

namespace {

// Slots being filled by the outermost TypeOf call on this thread (the lock is
// held throughout, so one list serves the process).
std::vector<TypeSlot*>& PendingSlots() {
  static auto* pending = new std::vector<TypeSlot*>();
  return *pending;
}
int fill_depth = 0;  // guarded by TypeMutex()

void AppendTagQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The printed text of `t`, derived from its structure: names for named
// records and scalars, "*", "[]", "[N]" and "map[string]" for the others,
// and "struct { ... }" for anonymous records. `depth` stops an anonymous
// record that contains itself.
std::string DerivedText(const TypeInfo& t, int depth);

std::string Prefixed(std::string prefix, const TypeInfo& elem, int depth) {
  prefix += DerivedText(elem, depth + 1);
  return prefix;
}

std::string DerivedText(const TypeInfo& t, int depth) {
  if (depth > 64) return "...";
  switch (t.kind) {
    case Kind::kPointer:
      return Prefixed("*", *t.elem, depth);
    case Kind::kList:
      if (t.text == "json.RawMessage") return t.text;
      return Prefixed("[]", *t.elem, depth);
    case Kind::kArray:
    {
      std::string prefix(1, '[');
      prefix += std::to_string(t.length);
      prefix += ']';
      return Prefixed(std::move(prefix), *t.elem, depth);
    }
    case Kind::kMap:
      return Prefixed("map[string]", *t.elem, depth);
    case Kind::kRecord:
      break;
    case Kind::kOther:
      return t.text;
  }
  if (!t.anonymous) return t.text;
  if (t.fields.empty()) return "struct {}";
  std::string s = "struct { ";
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const FieldInfo& f = t.fields[i];
    if (i > 0) s += "; ";
    s += f.name;
    s += ' ';
    s += DerivedText(*f.type, depth + 1);
    std::string tag;
    if (!f.json_tag.empty()) {
      tag += "json:";
      AppendTagQuoted(tag, f.json_tag);
    }
    if (!f.state_tag.empty()) {
      if (!tag.empty()) tag += ' ';
      tag += "state:";
      AppendTagQuoted(tag, f.state_tag);
    }
    if (!tag.empty()) {
      s += ' ';
      AppendTagQuoted(s, tag);
    }
  }
  s += " }";
  return s;
}

}  // namespace

std::recursive_mutex& TypeMutex() {
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

void BeginFill(TypeSlot* slot) {
  slot->filling = true;
  PendingSlots().push_back(slot);
  ++fill_depth;
}

void EndFill() {
  if (--fill_depth > 0) return;
  // Types met again while being filled printed parts of their texts too
  // early; derive them all once more now that the structure is complete.
  std::vector<std::string> texts;
  for (TypeSlot* s : PendingSlots()) texts.push_back(DerivedText(s->info, 0));
  for (std::size_t i = 0; i < texts.size(); ++i) PendingSlots()[i]->info.text = std::move(texts[i]);
  for (TypeSlot* s : PendingSlots()) {
    s->filling = false;
    s->ready.store(true, std::memory_order_release);
  }
  PendingSlots().clear();
}

void ParseJSONTag(std::string_view program_name, std::string_view tag, std::string& key,
                  bool& omitempty, bool& skip) {
  omitempty = false;
  skip = tag == "-";
  const auto comma = tag.find(',');
  const std::string_view name = tag.substr(0, comma);
  key = name.empty() ? std::string(program_name) : std::string(name);
  std::string_view opts = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
  while (!opts.empty()) {
    const auto next = opts.find(',');
    if (opts.substr(0, next) == "omitempty") omitempty = true;
    if (next == std::string_view::npos) break;
    opts.remove_prefix(next + 1);
  }
}

int MatchKey(std::string_view key, const std::string* const* keys, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] != nullptr && *keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] != nullptr && text::EqualFold(*keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace goutils::json::detail
