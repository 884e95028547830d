// Logger behaviour that only POSIX shows: colours on a pseudo terminal, and
// the local zone against the C library's own reading of it.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "goutils/log/capture.h"
#include "goutils/log/exported.h"
#include "goutils/log/logger.h"
#include "goutils/log/writer.h"
#include "goutils/platform/testing/terminal_posix.h"

namespace goutils::log {
namespace {

TEST(NewConsoleWriter, ColoursOnATerminal) {
  std::string out;
  {
    ScopedGlobalLogger keep(GlobalLoggerPtr());
    platform::testing::StdoutTerminal terminal;
    Init("c", {NewConsoleWriter(kInfo, false)});
    GlobalLogger().Error("e");
    GlobalLogger().Warn("w");
    GlobalLogger().Info("i");
    out = terminal.Finish();
  }
  EXPECT_NE(out.find("[c] \x1b[31mERROR\x1b[0m: e\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[c] \x1b[33mWARNING\x1b[0m: w\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[c] INFO: i\n"), std::string::npos) << out;
}

TEST(Now, UsesTheLocalZone) {
  const Time t = Now();
  EXPECT_GT(t.unix_nanos, 1700000000LL * 1000000000);
  const time_t sec = static_cast<time_t>(t.unix_nanos / 1000000000);
  struct tm local {};
  ASSERT_NE(::localtime_r(&sec, &local), nullptr);
  EXPECT_EQ(t.utc_offset, local.tm_gmtoff);
  EXPECT_EQ(t.zone, local.tm_zone);
}

}  // namespace
}  // namespace goutils::log
