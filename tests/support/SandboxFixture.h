#pragma once

#include <gtest/gtest.h>

#include <sandbox/SandboxAdService.h>

#include <curl/curl.h>

#include <memory>
#include <ostream>
#include <string>

namespace telvo::test {

/// Why libcurl here speaks no HTTP/2, decided as the kit decides it: its version info must list HTTP/2, and a handle
/// must take CURLOPT_HTTP_VERSION CURL_HTTP_VERSION_2TLS. Empty where it speaks HTTP/2. Asked afresh at every call.
inline std::string whyLibcurlSpeaksNoHttp2() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_HTTP2) == 0) {
    return "libcurl here is built without HTTP/2 (its version info lists no HTTP2)";
  }
  const std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  const CURLcode asked = easy == nullptr ? CURLE_FAILED_INIT
                                         : curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION,
                                                            static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (asked != CURLE_OK) {
    return std::string("libcurl here lists HTTP/2 but refuses to be asked for it (") + curl_easy_strerror(asked) + ")";
  }
  return {};
}

/// Whether libcurl here speaks HTTP/2 (see whyLibcurlSpeaksNoHttp2()).
inline bool libcurlSpeaksHttp2() { return whyLibcurlSpeaksNoHttp2().empty(); }

}  // namespace telvo::test

/// In a test body or SetUp(): skips the test, saying why, where libcurl speaks no HTTP/2. A further `<< text` adds
/// to the reason.
#define TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2()                                                            \
  if (const std::string whyNoHttp2 = ::telvo::test::whyLibcurlSpeaksNoHttp2(); whyNoHttp2.empty()) {      \
  } else                                                                                                  \
    GTEST_SKIP() << whyNoHttp2 << ", and this case needs HTTP/2"

namespace telvo::test {

/// How a test names a way the service can speak: "Http1" (HTTP/1.1 only) or "Http2" (HTTP/2 and HTTP/1.1 offered).
inline std::string protocolName(sandbox::HttpVersions versions) {
  return versions == sandbox::HttpVersions::http1Only ? "Http1" : "Http2";
}

}  // namespace telvo::test

namespace telvo::sandbox {

/// Prints a test parameter by its protocolName() rather than as raw bytes.
inline void PrintTo(HttpVersions versions, std::ostream* out) { *out << test::protocolName(versions); }

}  // namespace telvo::sandbox

namespace telvo::test {

/// GoogleTest fixture giving each test its own running sandbox ad service. The sandbox is a member of this base, so
/// it outlives every client a derived fixture holds as a member and is stopped after they are gone.
class SandboxFixture : public ::testing::Test {
 protected:
  /// A sandbox offering `versions` by ALPN.
  explicit SandboxFixture(sandbox::HttpVersions versions = sandbox::HttpVersions::http2AndHttp1)
      : sandbox_(TELVO_SERVICE_HOST_FOR_SANDBOX, versions) {}

  /// The test's sandbox; running from before SetUp() to after the derived fixture's members are destroyed.
  sandbox::SandboxAdService& sandbox() noexcept { return sandbox_; }

 private:
  sandbox::SandboxAdService sandbox_;
};

/// As SandboxFixture, offering HTTP/2, for cases about HTTP/2 alone: where libcurl speaks no HTTP/2 they skip.
/// A derived SetUp() calls this one first.
class SandboxHttp2Fixture : public SandboxFixture {
 protected:
  void SetUp() override { TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2(); }
};

/// As SandboxFixture, once for each way the service can speak (the test's parameter): HTTP/1.1 only, or HTTP/2 and
/// HTTP/1.1 offered by ALPN, so that a client offering HTTP/2 speaks it. Where libcurl speaks no HTTP/2 the Http2
/// instance skips: the Http1 one already shows the case over HTTP/1.1. A derived SetUp() calls this one first.
class SandboxProtocolFixture : public ::testing::TestWithParam<sandbox::HttpVersions> {
 protected:
  void SetUp() override {
    if (overHttp2()) {
      TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2() << "; its Http1 instance runs it over HTTP/1.1";
    }
  }

  /// The test's sandbox; running from before SetUp() to after the derived fixture's members are destroyed.
  sandbox::SandboxAdService& sandbox() noexcept { return sandbox_; }
  /// Whether the sandbox offers HTTP/2.
  bool overHttp2() const { return GetParam() == sandbox::HttpVersions::http2AndHttp1; }
  /// The version a client that offers HTTP/2 speaks with this test's sandbox.
  sandbox::HttpVersion spokenVersion() const {
    return overHttp2() ? sandbox::HttpVersion::http2 : sandbox::HttpVersion::http1_1;
  }

 private:
  sandbox::SandboxAdService sandbox_{TELVO_SERVICE_HOST_FOR_SANDBOX, GetParam()};
};

/// Instantiates a SandboxProtocolFixture suite over both ways of speaking, named by protocolName().
#define TELVO_OVER_BOTH_HTTP_VERSIONS(Suite)                                                        \
  INSTANTIATE_TEST_SUITE_P(, Suite,                                                                 \
                           ::testing::Values(::telvo::sandbox::HttpVersions::http1Only,             \
                                             ::telvo::sandbox::HttpVersions::http2AndHttp1),        \
                           [](const ::testing::TestParamInfo<::telvo::sandbox::HttpVersions>& info) { \
                             return ::telvo::test::protocolName(info.param);                        \
                           })

}  // namespace telvo::test
