// TypeOf and the reader and writer used from many threads at once, starting
// with the first use of each type.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "goutils/json/json.h"

namespace goutils::json {
namespace {

// Two record types that refer to each other, so that describing either one leads to the other.
// Loop holds a Link by value, which needs Link complete first, while Link reaches Loop only
// through a pointer and gets by with this declaration. One test races threads into TypeOf and
// compares the addresses they get; the other has threads read and write values of their own from
// one constant text.
struct Loop;
struct Link {
  std::shared_ptr<Loop> To;
  std::vector<Link> More;
};
struct Loop {
  std::string Name;
  std::map<std::string, std::shared_ptr<Loop>> Next;
  Link L;
};
const Record<Link>& JsonRecord(const Link*) {
  static const auto r = Record<Link>("main.Link")
                            .Field("To", &Link::To, "to,omitempty", "")
                            .Field("More", &Link::More, "more,omitempty", "");
  return r;
}
const Record<Loop>& JsonRecord(const Loop*) {
  static const auto r = Record<Loop>("main.Loop")
                            .Field("Name", &Loop::Name, "name", "in")
                            .Field("Next", &Loop::Next, "next,omitempty", "")
                            .Field("L", &Loop::L, "l", "")
                            .Describe("NameDesc", [](const Loop&) { return std::string("name"); });
  return r;
}

TEST(Concurrency, FirstUseOfTypeOfFromManyThreads) {
  constexpr int kThreads = 16;
  // Holds the threads back until all are started, so that their first calls overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  // Each thread writes only its own index, so no lock is needed; the joins make the entries
  // visible to the checks below.
  std::vector<const TypeInfo*> loops(kThreads), links(kThreads), maps(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Half start from the record, half from types that lead to it.
      if (i % 2 == 0) {
        loops[i] = &TypeOf<Loop>();
        links[i] = &TypeOf<Link>();
      } else {
        links[i] = &TypeOf<Link>();
        maps[i] = &TypeOf<std::map<std::string, std::shared_ptr<Loop>>>();
        loops[i] = &TypeOf<Loop>();
      }
      // Everything reachable must be complete once TypeOf returned.
      const TypeInfo& t = *loops[i];
      // Field 1 is Next: its type is the map, elem the pointer, and elem of that must be this same
      // Loop object, which closes the cycle.
      if (t.fields.size() != 3 || t.fields[1].type->elem->elem != &t ||
          t.fields[2].type->fields.size() != 2 || t.descriptions.size() != 1) {
        ADD_FAILURE() << "incomplete TypeInfo seen by thread " << i;
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(loops[i], loops[0]);
    EXPECT_EQ(links[i], links[0]);
  }
  EXPECT_EQ(loops[0]->text, "main.Loop");
  EXPECT_EQ(loops[0]->fields[1].type->text, "map[string]*main.Loop");
  EXPECT_EQ(links[0]->fields[0].type->text, "*main.Loop");
}

TEST(Concurrency, ReadersAndWritersOnSeparateValues) {
  const std::string text =
      R"({"name":"a","next":{"b":{"name":"b","l":{"to":{"name":"c","l":{}}}}},"l":{"more":[{}]}})";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        Loop l;
        // A Status holds a value on failure, so true counts as an error here.
        if (Unmarshal(text, l)) ++failures;
        auto out = Marshal(l);
        // The text comes back unchanged because it is compact, has its keys in declaration order
        // and leaves out just the empty omitempty members; "l" stays even as {}.
        if (!out || *out != R"({"name":"a","next":{"b":{"name":"b","l":{"to":{"name":"c","l":{}}}}},"l":{"more":[{}]}})") {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace goutils::json
