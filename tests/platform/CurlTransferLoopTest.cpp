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

}  // namespace
}  // namespace telvo::test
