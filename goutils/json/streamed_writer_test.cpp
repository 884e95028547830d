// MarshalIndentTo on documents large enough for its helper threads: large
// lists marshalled in runs, and large pieces handed over while the next is
// produced. The output must be the plain document, byte for byte, and errors
// and exceptions must come back as they would without the threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "goutils/json/json.h"

namespace goutils::json {
namespace {

struct Entry {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<RawMessage> Raw;
  std::map<std::string, std::string> Tags;
};
const Record<Entry>& JsonRecord(const Entry*) {
  static const auto r = Record<Entry>("main.Entry")
                            .Field("Name", &Entry::Name, "name", "")
                            .Field("Count", &Entry::Count, "count,omitempty", "")
                            .Field("Raw", &Entry::Raw, "raw,omitempty", "")
                            .Field("Tags", &Entry::Tags, "tags,omitempty", "");
  return r;
}

struct Doc {
  std::vector<std::string> Texts;
  std::vector<RawMessage> Raws;
  std::map<std::string, std::vector<Entry>> Nested;
};
const Record<Doc>& JsonRecord(const Doc*) {
  static const auto r = Record<Doc>("main.Doc")
                            .Field("Texts", &Doc::Texts, "texts", "")
                            .Field("Raws", &Doc::Raws, "raws", "")
                            .Field("Nested", &Doc::Nested, "nested", "");
  return r;
}

// Large lists of each kind, nested at several depths; raw values both as
// given (checked while written) and as read from a checked text.
Doc LargeDoc() {
  Doc d;
  for (int i = 0; i < 20000; ++i) {
    d.Texts.push_back("text " + std::to_string(i) + (i % 3 ? " <&> \xE2\x80\xA8" : " \xFF plain") +
                      std::string(static_cast<std::size_t>(i % 90), 'w'));
  }
  std::string read = "[";
  for (int i = 0; i < 6000; ++i) {
    d.Raws.push_back(RawMessage{R"({"n": )" + std::to_string(i) + R"(, "s": "<b>", "l": [ ]})"});
    read += (i ? "," : "") + std::string(R"( {"k" : [1, {"x": "&"}]} )");
  }
  read += "]";
  std::vector<RawMessage> checked;
  EXPECT_FALSE(Unmarshal(read, checked).has_value());
  d.Raws.insert(d.Raws.end(), checked.begin(), checked.end());
  std::vector<Entry>& deep = d.Nested["deep"];
  for (int i = 0; i < 5000; ++i) {
    Entry e;
    e.Name = "entry" + std::to_string(i);
    e.Count = i % 4;
    if (i % 5 == 0) e.Raw = {RawMessage{"[1, 2]"}, RawMessage{"null"}};
    if (i % 7 == 0) e.Tags = {{"a", "1"}, {"b", "<2>"}};
    deep.push_back(std::move(e));
  }
  d.Nested["small"] = {Entry{"one", 1, {}, {}}};
  return d;
}

// The document handed over by MarshalIndentTo, with the order of the calls
// checked: never two at once.
struct Collected {
  std::string text;
  std::size_t calls = 0;
  bool overlapped = false;
};
errors::Status Collect(const Doc& d, std::size_t piece, Collected& out) {
  std::atomic<bool> inside{false};
  return MarshalIndentTo(
      d,
      [&](std::string_view p) -> errors::Status {
        if (inside.exchange(true)) out.overlapped = true;
        out.text.append(p);
        ++out.calls;
        inside = false;
        return std::nullopt;
      },
      piece);
}

TEST(StreamedWriter, LargeListsAndPiecesJoinToThePlainDocument) {
  const Doc d = LargeDoc();
  const std::string want = MarshalIndent(d).value();
  ASSERT_GT(want.size(), 2 * (std::size_t{1} << 20));
  // Small pieces are handed over on the calling thread; pieces of 1 MiB and
  // more on a helper thread.
  for (const std::size_t piece : {std::size_t{64}, std::size_t{1} << 20, kPieceSize}) {
    SCOPED_TRACE(piece);
    Collected got;
    auto err = Collect(d, piece, got);
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_TRUE(got.text == want);
    EXPECT_FALSE(got.overlapped);
  }
}

TEST(StreamedWriter, LargeListsAreWrittenInRunsWhenStreamed) {
  detail::Writer w;
  EXPECT_EQ(detail::ChunkElements(w, 100000), 0u) << "not streaming";
  w.out.StreamTo([](std::string_view) -> errors::Status { return std::nullopt; }, 4096);
  EXPECT_EQ(detail::ChunkElements(w, 100), 0u) << "small";
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_GT(detail::ChunkElements(w, 100000), 0u);
  }
}

TEST(StreamedWriter, TheFirstInvalidRawValueInDocumentOrderFails) {
  std::vector<RawMessage> list(20000, RawMessage{R"({"fine": [true]})"});
  list[7001] = RawMessage{R"({"a" 1})"};
  list[15002] = RawMessage{"[1,"};
  const auto plain = MarshalIndent(list);
  ASSERT_FALSE(plain.has_value());
  for (const std::size_t piece : {std::size_t{64}, kPieceSize}) {
    SCOPED_TRACE(piece);
    auto err = MarshalIndentTo(
        list, [](std::string_view) -> errors::Status { return std::nullopt; }, piece);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), plain.error().Text());
  }
}

TEST(StreamedWriter, TheFirstWriteErrorStopsTheWriting) {
  const Doc d = LargeDoc();
  for (const std::size_t piece : {std::size_t{256}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    std::atomic<std::size_t> calls{0};
    auto err = MarshalIndentTo(
        d,
        [&](std::string_view) -> errors::Status {
          if (++calls == 2) return errors::New("disk full");
          return std::nullopt;
        },
        piece);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "disk full");
    EXPECT_EQ(calls.load(), 2u) << "nothing is handed over after a failed piece";
  }
}

TEST(StreamedWriter, AnExceptionOfTheWriteComesBackToTheCaller) {
  const Doc d = LargeDoc();
  for (const std::size_t piece : {std::size_t{256}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    std::atomic<std::size_t> calls{0};
    EXPECT_THROW(
        {
          (void)MarshalIndentTo(
              d,
              [&](std::string_view) -> errors::Status {
                if (++calls == 2) throw std::bad_alloc();
                return std::nullopt;
              },
              piece);
        },
        std::bad_alloc);
    EXPECT_EQ(calls.load(), 2u);
  }
}

}  // namespace
}  // namespace goutils::json
