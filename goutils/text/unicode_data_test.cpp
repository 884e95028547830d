// Every code point checked against the Unicode Character Database files
// (Debian package unicode-data): simple case mappings, the printable
// categories and the classes of simple case folding.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "goutils/text/text.h"

namespace goutils::text {
namespace {

constexpr const char* kUnicodeData = "/usr/share/unicode/UnicodeData.txt";
constexpr const char* kCaseFolding = "/usr/share/unicode/CaseFolding.txt";

// Splits at semicolons and keeps empty fields in the middle, but getline yields nothing after a
// final semicolon: "a;b;" gives two fields, not three.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ';')) out.push_back(field);
  return out;
}

// Parsing stops at the first character that is not a hex digit; text without any leading number
// makes stoul throw.
char32_t Hex(const std::string& s) { return static_cast<char32_t>(std::stoul(s, nullptr, 16)); }

bool Surrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

std::string HexText(char32_t r) {
  std::ostringstream out;
  out << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(r);
  return out.str();
}

// `category` is indexed directly by code point, hence kMaxRune + 1 entries. A rune absent from one
// of the maps stands for itself.
struct Database {
  std::vector<char> category = std::vector<char>(kMaxRune + 1, 'C');  // first letter; Cn by default
  std::map<char32_t, char32_t> upper, lower, fold;
};

bool Load(Database& db) {
  std::ifstream data(kUnicodeData);
  std::ifstream folding(kCaseFolding);
  if (!data || !folding) return false;
  std::string line;
  char32_t range_start = 0;
  while (std::getline(data, line)) {
    auto f = SplitFields(line);
    // Restores trailing empty fields lost in the split, so that indexing fields 12 and 13 below
    // stays in bounds.
    f.resize(15);
    const char32_t r = Hex(f[0]);
    // Large blocks are given as a pair of lines, First and Last. The first only records where the
    // range begins; the second fills the category for all of it, both ends included.
    if (f[1].find(", First>") != std::string::npos) {
      range_start = r;
      continue;
    }
    const char32_t first = f[1].find(", Last>") != std::string::npos ? range_start : r;
    for (char32_t c = first; c <= r; ++c) db.category[c] = f[2][0];
    if (!f[12].empty()) db.upper[r] = Hex(f[12]);
    if (!f[13].empty()) db.lower[r] = Hex(f[13]);
  }
  while (std::getline(folding, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = SplitFields(line);
    // Fields keep the space that follows each semicolon, hence " C" and " S" here and the
    // substr(1) below.
    if (f.size() < 3 || (f[1] != " C" && f[1] != " S")) continue;  // simple folding only
    db.fold[Hex(f[0])] = Hex(f[2].substr(1));
  }
  return true;
}

// Walks every code point except surrogates, comparing the case mappings and IsPrint with the
// database. FoldKey may pick a different representative than the database does, so only the
// grouping is compared: classes and keys must correspond one to one.
TEST(UnicodeData, CaseMappingPrintableAndFoldingForEveryCodePoint) {
  Database db;
  if (!Load(db)) GTEST_SKIP() << "the Unicode data files are not installed";
  auto folded = [&](char32_t r) {
    auto it = db.fold.find(r);
    return it == db.fold.end() ? r : it->second;
  };
  // Fold key of the first member seen for each folding class, and back.
  std::map<char32_t, char32_t> key_of_class, class_of_key;
  int mismatches = 0;
  auto report = [&](const std::string& what) {
    // Only the first 20 mismatches are printed, but all are counted for the final check.
    if (++mismatches <= 20) ADD_FAILURE() << what;
  };
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (Surrogate(r)) continue;
    const char32_t want_upper = db.upper.count(r) ? db.upper[r] : r;
    const char32_t want_lower = db.lower.count(r) ? db.lower[r] : r;
    if (ToUpperRune(r) != want_upper) report("upper of " + HexText(r));
    if (ToLowerRune(r) != want_lower) report("lower of " + HexText(r));
    const char c = db.category[r];
    const bool want_print = r == ' ' || c == 'L' || c == 'M' || c == 'N' || c == 'P' || c == 'S';
    if (IsPrint(r) != want_print) report("printable " + HexText(r));

    const char32_t cls = folded(r);
    const char32_t key = FoldKey(r);
    // emplace keeps an existing entry, so the first member of a class fixes its key. K, k and
    // U+212A all fold to 0x6B and must all give that same key.
    auto [k, new_class] = key_of_class.emplace(cls, key);
    if (!new_class && k->second != key) report("folding class split at " + HexText(r));
    // The opposite direction: a key already tied to another class means FoldKey treats runes as
    // equal that the database keeps apart.
    auto [c2, new_key] = class_of_key.emplace(key, cls);
    if (!new_key && c2->second != cls) report("folding classes joined at " + HexText(r));
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace goutils::text
