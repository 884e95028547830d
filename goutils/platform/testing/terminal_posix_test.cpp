// Standard output on a pseudo terminal (POSIX only).
#include "goutils/platform/testing/terminal_posix.h"

#include <gtest/gtest.h>

#include "goutils/platform/platform.h"

namespace goutils::platform::testing {
namespace {

TEST(StdoutTerminal, IsATerminalUntilFinishedAndKeepsLineFeeds) {
  const bool before = IsTerminal(kStdout);
  StdoutTerminal terminal;
  EXPECT_TRUE(IsTerminal(kStdout));
  EXPECT_FALSE(WriteAll(kStdout, "a\nb\n").has_value());
  EXPECT_EQ(terminal.Finish(), "a\nb\n");
  EXPECT_EQ(IsTerminal(kStdout), before);
}

}  // namespace
}  // namespace goutils::platform::testing
