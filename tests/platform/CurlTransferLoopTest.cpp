#include <support/SandboxFixture.h>

#include <TelvoAds/platform/http/CurlTransferLoop.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace telvo::test {
namespace {

using namespace std::chrono_literals;
using platform::detail::CurlTransferLoop;
using platform::detail::TransferLoopSettings;
using platform::detail::TransferResult;
using platform::detail::TransferSpec;
using sandbox::HttpVersion;
using sandbox::Operation;

/// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class CurlTransferLoopTest : public SandboxFixture {
 protected:
  /// Settings that reach `service` (by default the fixture's sandbox).
  TransferLoopSettings settings(const sandbox::SandboxAdService* service = nullptr) {
    if (service == nullptr) service = &sandbox();
    TransferLoopSettings settings;
    settings.trustedCertificatesFile = service->caFile();
    settings.connectTo = {service->connectTo()};
    return settings;
  }

  /// An ad query to `service` (by default the fixture's sandbox) through `loop`.
  TransferResult post(CurlTransferLoop& loop, const sandbox::SandboxAdService* service = nullptr) {
    if (service == nullptr) service = &sandbox();
    TransferSpec spec;
    spec.url = service->endpoint();
    spec.headerLines = {"Content-Type: application/json"};
    spec.body = nlohmann::json{{"query", "query MyQuery {\n  requestAd(input: {unitId: \"u\"}) {\n    id\n  }\n}"}}.dump();
    spec.resourceTimeout = 10s;
    std::promise<TransferResult> result;
    loop.start(std::move(spec), [&result](TransferResult done) { result.set_value(std::move(done)); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

TEST_F(CurlTransferLoopTest, SpeaksHttp1WhereHttp2IsNotOffered) {
  // The service offers HTTP/2; the loop takes it up only where it offers it too and libcurl speaks it.
  for (const bool offerHttp2 : {false, true}) {
    SCOPED_TRACE(offerHttp2 ? "HTTP/2 offered" : "HTTP/2 not offered");
    TransferLoopSettings settings = this->settings();
    settings.offerHttp2 = offerHttp2;
    CurlTransferLoop loop(settings);
    const TransferResult result = post(loop);
    EXPECT_EQ(result.code, CURLE_OK) << result.errorText;
    EXPECT_EQ(result.status, 200);
    EXPECT_NE(result.body.find("\"requestAd\""), std::string::npos);
    EXPECT_EQ(sandbox().requests(Operation::ad).back().version,
              offerHttp2 && libcurlSpeaksHttp2() ? HttpVersion::http2 : HttpVersion::http1_1);
  }
}

TEST_F(CurlTransferLoopTest, FindsOutItselfWhereLibcurlSpeaksNoHttp2) {
  // How often the stand-in of tests/curl-without-http2 refused HTTP/2; not found where it is not loaded.
  const auto refusals =
      reinterpret_cast<unsigned long (*)()>(dlsym(RTLD_DEFAULT, "telvo_curl_without_http2_refusals"));
  if (refusals == nullptr) {
    GTEST_SKIP() << "needs the libcurl stand-in of tests/curl-without-http2 loaded with LD_PRELOAD, as the ctest "
                    "entries suite_where_libcurl_lacks_http2 and suite_where_libcurl_refuses_http2 load it";
  }
  // Default settings, so HTTP/2 offered, against a service that offers it too: the loop must find out from libcurl.
  struct Case {
    const char* mode;
    bool listsHttp2;
    // How often the loop asks for HTTP/2 and is refused: never where the version info says no; where it lists HTTP/2
    // all the same, once, and HTTP/1.1 from then on.
    unsigned long refused;
  };
  const Case cases[] = {
      {"absent", false, 0},
      {"refused", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ScopedEnvironment mode("TELVO_CURL_HTTP2", c.mode);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_EQ((info->features & CURL_VERSION_HTTP2) != 0, c.listsHttp2);
    ASSERT_FALSE(libcurlSpeaksHttp2());

    const unsigned long refusedBefore = refusals();
    CurlTransferLoop loop(settings());
    for (int i = 0; i < 2; ++i) {
      const TransferResult result = post(loop);
      EXPECT_EQ(result.code, CURLE_OK) << result.errorText;
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(sandbox().requests(Operation::ad).back().version, HttpVersion::http1_1);
    }
    EXPECT_EQ(refusals() - refusedBefore, c.refused);
  }
}

TEST_F(CurlTransferLoopTest, ReadsLibcurlsReportsOnlyWhereTheyMayProveSomething) {
  // Over HTTP/1.1 nothing libcurl says proves a request unprocessed, and its verbose text is costly: a service known
  // to answer over HTTP/1.1 is spared it after its first answer.
  const bool http2 = libcurlSpeaksHttp2();
  for (const auto versions : {sandbox::HttpVersions::http1Only, sandbox::HttpVersions::http2AndHttp1}) {
    SCOPED_TRACE(protocolName(versions));
    sandbox::SandboxAdService service(sandbox().host(), versions);
    CurlTransferLoop loop(settings(&service));
    constexpr std::size_t kPosts = 5;
    for (std::size_t i = 0; i < kPosts; ++i) EXPECT_EQ(post(loop, &service).code, CURLE_OK);
    const std::size_t expected = !http2 ? 0 : versions == sandbox::HttpVersions::http1Only ? 1 : kPosts;
    EXPECT_EQ(loop.reportingTransfers(), expected);
  }
}

}  // namespace
}  // namespace telvo::test
