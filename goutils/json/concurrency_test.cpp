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
  std::atomic<bool> go{false};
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
        if (Unmarshal(text, l)) ++failures;
        auto out = Marshal(l);
        if (!out || *out != R"({"name":"a","next":{"b":{"name":"b","l":{"to":{"name":"c","l":{}}}}},"l":{"more":[{}]}})") {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Larger than a shared record block takes: made by a plain allocation.
struct Bulky {
  std::string Name;
  char pad[20000] = {};
};
const Record<Bulky>& JsonRecord(const Bulky*) {
  static const auto r = Record<Bulky>("main.Bulky").Field("Name", &Bulky::Name, "name", "");
  return r;
}

// The shared records of one read share blocks of memory: each must stay
// whole however long it is held, whichever thread lets it go and in what
// order, and a block goes with the last of its records (the sanitizer
// builds report a block freed too early or never).
TEST(Concurrency, SharedRecordsOfOneReadLiveAndGoEachOnItsOwn) {
  constexpr int kRecords = 5000;  // records of several blocks
  std::string text = "{";
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(100000 + i) + "\":{\"name\":\"n" + std::to_string(i) + "\"}";
  }
  text += "}";
  std::map<std::string, std::shared_ptr<Loop>> m;
  ASSERT_FALSE(Unmarshal(text, m));
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kRecords));

  // Every third record kept; weak references to the others.
  std::vector<std::pair<int, std::shared_ptr<Loop>>> kept;
  std::vector<std::weak_ptr<Loop>> dropped;
  int i = 0;
  for (auto& [key, rec] : m) {
    if (i % 3 == 0) {
      kept.emplace_back(i, rec);
    } else {
      dropped.push_back(rec);
    }
    ++i;
  }
  m.clear();
  for (const auto& w : dropped) EXPECT_TRUE(w.expired());

  // The kept ones let go on four threads, each its own share, in turn.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t j = static_cast<std::size_t>(t); j < kept.size(); j += 4) {
        auto& [n, rec] = kept[j];
        if (!rec || rec->Name != "n" + std::to_string(n)) ++wrong;
        rec.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  // A record too large for a block binds the same.
  std::map<std::string, std::shared_ptr<Bulky>> bulky;
  ASSERT_FALSE(Unmarshal(R"({"a":{"name":"x"},"b":{"name":"y"}})", bulky));
  ASSERT_TRUE(bulky["a"] && bulky["b"]);
  EXPECT_EQ(bulky["a"]->Name, "x");
  EXPECT_EQ(bulky["b"]->Name, "y");
}

}  // namespace
}  // namespace goutils::json
