// The transport's debug lines against a real server on loopback: one per hop
// as it goes out and one as it ends, the password of the URL masked, no
// header value, cookie or body in any line, and none unless debug lines are on.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "adapter-sdk/apiclient/api.h"
#include "goutils/log/capture.h"
#include "tools/hostile-server/server.h"

namespace apiclient {
namespace {

using hostile::Behaviour;

// Debug lines on for the scope, as --new-log --debug sets them.
class DebugLinesOn {
 public:
  explicit DebugLinesOn(bool on) : before_(goutils::log::DebugLinesOn()) {
    goutils::log::SetDebugLines(on);
  }
  ~DebugLinesOn() { goutils::log::SetDebugLines(before_); }

 private:
  bool before_;
};

class DebugLines : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.ForPath("/start", Behaviour::Redirect(302, "/end"));
    server_.ForPath("/end", Behaviour::Answer(200, "OK",
                                              {{"Content-Type", "application/json"},
                                               {"Set-Cookie", "session=cookie-value"}},
                                              R"({"the":"body-text"})"));
  }
  // Sends GET /start with credentials through a client whose base URL holds
  // the password "pw-secret"; the debug messages it logged.
  std::vector<std::string> Send(goutils::log::ScopedCapture& capture) {
    auto client = New("svc", "http://user:pw-secret@" + server_.BaseUrl().substr(7));
    EXPECT_TRUE(client.has_value());
    if (!client) return {};
    RequestMeta meta;
    meta.Description = "svc";
    meta.Path = "/start";
    meta.Headers = {{"Authorization", "Bearer tok-123"}, {"Cookie", "c=cookie-sent"}};
    goutils::json::Value result;
    auto r = (*client)->DoReq(meta, &result, nullptr);
    EXPECT_FALSE(r.Err) << r.Err->Text();
    return capture.Messages(goutils::log::kDebug);
  }
  std::string Masked() const { return "http://user:***@" + server_.BaseUrl().substr(7); }

  hostile::Server server_;
};

TEST_F(DebugLines, EachHopShowsItsRequestAndItsAnswer) {
  goutils::log::ScopedCapture capture;
  DebugLinesOn on(true);
  const std::vector<std::string> lines = Send(capture);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  const std::string start = "\"" + Masked() + "/start\"";
  const std::string end = "\"" + Masked() + "/end\"";
  EXPECT_EQ(lines[0], "request GET " + start);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("answer GET .* 302 HTTP/1\\.1 [0-9]+ bytes in "
                                                    "[0-9.]+(µs|ms|s) \\(new connection\\)")))
      << lines[1];
  EXPECT_TRUE(lines[1].starts_with("answer GET " + start + " 302 ")) << lines[1];
  EXPECT_EQ(lines[2], "request GET " + end + " (redirect 1)");
  EXPECT_TRUE(lines[3].starts_with("answer GET " + end + " 200 HTTP/1.1 19 bytes in ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" (connection reused)")) << lines[3];
  for (const auto& e : capture.Entries()) {
    for (const char* secret :
         {"pw-secret", "tok-123", "cookie-value", "cookie-sent", "body-text"}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
  }
}

TEST_F(DebugLines, NoneUnlessDebugLinesAreOn) {
  goutils::log::ScopedCapture capture;
  DebugLinesOn off(false);
  EXPECT_EQ(Send(capture), std::vector<std::string>{});
}

}  // namespace
}  // namespace apiclient
