// What the platform tests of both systems share: a fresh folder for each
// test and small helpers to read and count what is in it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "goutils/platform/platform.h"

namespace goutils::platform::fixture {

namespace fs = std::filesystem;

// A new, empty folder under the system's temporary folder for each test,
// removed with all it holds afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const fs::path p = fs::temp_directory_path() / ("platform-test-" + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) dir_ = p;
    }
    ASSERT_FALSE(dir_.empty()) << "no temporary folder could be made";
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// The bytes of a file, as they are on disk.
inline std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many names a folder holds.
inline int Entries(const fs::path& dir) {
  int n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Bytes that differ from one position to the next, so that a slice read or
// written at the wrong offset shows.
inline std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

// A source handing over `pieces` in order, then failing with `fail` when
// it is set; it stops at the first error of the writer and returns that.
inline ContentSource PiecesThen(std::vector<std::string> pieces, std::optional<std::string> fail) {
  return [pieces = std::move(pieces), fail](const ContentWriter& write) -> errors::Status {
    for (const auto& piece : pieces) {
      if (auto err = write(piece)) return err;
    }
    if (fail) return errors::New(*fail);
    return std::nullopt;
  };
}

}  // namespace goutils::platform::fixture
