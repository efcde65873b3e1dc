#pragma once

#include <gtest/gtest.h>

#include <sandbox/SandboxAdService.h>

#include <ostream>
#include <string>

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

/// As SandboxFixture, once for each way the service can speak (the test's parameter): HTTP/1.1 only, or HTTP/2 and
/// HTTP/1.1 offered by ALPN, so that a client offering HTTP/2 speaks it.
class SandboxProtocolFixture : public ::testing::TestWithParam<sandbox::HttpVersions> {
 protected:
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
