#include <support/SandboxFixture.h>

#include <TelvoAds/platform/http/CurlTransferLoop.h>

#include <chrono>
#include <future>
#include <string>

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

class CurlTransferLoopTest : public SandboxFixture {
 protected:
  TransferLoopSettings settings() {
    TransferLoopSettings settings;
    settings.trustedCertificatesFile = sandbox().caFile();
    settings.connectTo = {sandbox().connectTo()};
    return settings;
  }

  TransferResult post(CurlTransferLoop& loop) {
    TransferSpec spec;
    spec.url = sandbox().endpoint();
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
  // As with a libcurl built without HTTP/2: the service offers it, the loop does not take it up.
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
              offerHttp2 ? HttpVersion::http2 : HttpVersion::http1_1);
  }
}

TEST_F(CurlTransferLoopTest, ReadsLibcurlsReportsOnlyWhereTheyMayProveSomething) {
  // Over HTTP/1.1 nothing libcurl says proves a request unprocessed, and its verbose text is costly: a service known
  // to answer over HTTP/1.1 is spared it after its first answer.
  const bool http2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  for (const auto versions : {sandbox::HttpVersions::http1Only, sandbox::HttpVersions::http2AndHttp1}) {
    SCOPED_TRACE(protocolName(versions));
    sandbox::SandboxAdService service(sandbox().host(), versions);
    TransferLoopSettings settings;
    settings.trustedCertificatesFile = service.caFile();
    settings.connectTo = {service.connectTo()};
    CurlTransferLoop loop(settings);
    constexpr std::size_t kPosts = 5;
    for (std::size_t i = 0; i < kPosts; ++i) {
      TransferSpec spec;
      spec.url = service.endpoint();
      spec.body = R"({"query":"query MyQuery { requestAd { id } }"})";
      std::promise<TransferResult> result;
      loop.start(std::move(spec), [&result](TransferResult done) { result.set_value(std::move(done)); });
      auto future = result.get_future();
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(future.get().code, CURLE_OK);
    }
    const std::size_t expected = !http2 ? 0 : versions == sandbox::HttpVersions::http1Only ? 1 : kPosts;
    EXPECT_EQ(loop.reportingTransfers(), expected);
  }
}

}  // namespace
}  // namespace telvo::test
