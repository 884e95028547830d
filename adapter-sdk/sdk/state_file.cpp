/*
 * Drops the list entries whose lower-cased text equals that of a given one; the two public forms
 * share one template and differ in how an entry yields its text.
 */
#include "adapter-sdk/sdk/state_file.h"

#include <algorithm>
#include <set>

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

}  // namespace sdk
