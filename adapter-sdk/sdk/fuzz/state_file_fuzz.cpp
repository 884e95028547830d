// Loads arbitrary bytes as a state file; whatever loads must save, and the
// saved document must load back and save to the same bytes. The one allowed
// difference: a byte of invalid UTF-8 in a string is written as the escape
// \ufffd, which reads back as U+FFFD and is then written as that character
// itself; for such input the second save must be a fixed point.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter-sdk/sdk/state_file.h"
#include "goutils/platform/platform.h"
#include "goutils/text/text.h"

namespace {

struct item {
  std::string Id;
  bool Done = false;
  std::int64_t Count = 0;
};
struct record {
  std::string Name;
  std::map<std::string, std::shared_ptr<item>> Items;
  std::vector<std::string> Tags;
  item Main;
  goutils::json::Value Any;
};

const goutils::json::Record<item>& JsonRecord(const item*) {
  static const auto r = goutils::json::Record<item>("fuzz.item")
                            .Field("Id", &item::Id, "id,omitempty", "")
                            .Field("Done", &item::Done, "done", "")
                            .Field("Count", &item::Count, "count,omitempty", "");
  return r;
}
const goutils::json::Record<record>& JsonRecord(const record*) {
  static const auto r = goutils::json::Record<record>("fuzz.record")
                            .Field("Name", &record::Name, "name,omitempty", "")
                            .Field("Items", &record::Items, "items,omitempty", "")
                            .Field("Tags", &record::Tags, "tags", "")
                            .Field("Main", &record::Main, "main", "")
                            .Field("Any", &record::Any, "any,omitempty", "");
  return r;
}

using Root = sdk::stateFile<record>;

std::string path() {
  static const std::string p = "/dev/shm/sdk-state-fuzz-" + std::to_string(::getpid()) + ".json";
  return p;
}

void write(const std::string& bytes) {
  FILE* f = std::fopen(path().c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::string saved(const Root& r) {
  if (auto err = sdk::Save(r)) {
    std::fprintf(stderr, "save failed after a successful load: %s\n", err->Text().c_str());
    std::abort();
  }
  auto text = goutils::platform::ReadFile(path());
  if (!text) std::abort();
  return *text;
}

void check(bool ok, const char* what, const std::string& a, const std::string& b) {
  if (ok) return;
  std::fprintf(stderr, "%s:\n%s\n---\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  goutils::platform::SetArgs({"fuzz", path()});
  write(std::string(reinterpret_cast<const char*>(data), size));
  Root first;
  if (sdk::Load(first)) return 0;
  const std::string once = saved(first);
  Root second;
  if (auto err = sdk::Load(second)) {
    std::fprintf(stderr, "saved document does not load: %s\n%s\n", err->Text().c_str(),
                 once.c_str());
    std::abort();
  }
  const std::string twice = saved(second);
  if (goutils::text::ValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size))) {
    check(once == twice, "save, load, save differs", once, twice);
  }
  Root third;
  if (sdk::Load(third)) std::abort();
  const std::string thrice = saved(third);
  check(twice == thrice, "not a fixed point after one round trip", twice, thrice);
  return 0;
}
