// What the libcurl under the transport must offer: the design's HTTP/2 where
// the server offers it (ALPN over TLS), transparent decompression and a
// resolver that does not block the event loop. The Windows build's libcurl is
// the project's own (scripts/setup-windows); this guards what it was built with.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace apiclient {
namespace {

const curl_version_info_data& Info() { return *curl_version_info(CURLVERSION_NOW); }

TEST(CurlFeatures, SpeaksHttp2) {
  EXPECT_NE(Info().features & CURL_VERSION_HTTP2, 0) << "libcurl " << Info().version;
  ASSERT_NE(Info().nghttp2_version, nullptr);
  EXPECT_NE(std::string(Info().nghttp2_version), "");
}

TEST(CurlFeatures, SpeaksTlsUnpacksAndResolvesAsynchronously) {
  EXPECT_NE(Info().features & CURL_VERSION_SSL, 0);
  EXPECT_NE(Info().features & CURL_VERSION_LIBZ, 0);
  EXPECT_NE(Info().features & CURL_VERSION_ASYNCHDNS, 0);
}

#ifdef _WIN32
TEST(CurlFeatures, WindowsBuildUsesSchannel) {
  ASSERT_NE(Info().ssl_version, nullptr);
  EXPECT_EQ(std::string(Info().ssl_version).rfind("Schannel", 0), 0u) << Info().ssl_version;
}
#endif

}  // namespace
}  // namespace apiclient
