/*
 * Exercises the service API end to end against a sandbox server that scripts replies per operation
 * and records each request. The fixture installs a manual clock, and waitAdvancingRetries jumps
 * that clock to each pending deadline, so retry waits pass at once while the tests still see the
 * delays logged. capture pairs a completion with a future that records the value, the error, and
 * whether the completion ran on the API's request queue. The tests cover headers and body shape,
 * which replies count as decodable, the four-send retry limit, the shared retry delay and its
 * bound, the reply size limit, silent retries in production mode, and how metric values are built.
 */
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "support/KitFixture.h"
#include "support/MainLoop.h"

using namespace std::chrono_literals;
using telvo::sandbox::Operation;
using telvo::sandbox::ScriptedReply;

namespace telvo {
namespace {

// Records a completion's arguments plus whether it ran on the request queue.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<TelvoConnector::Error> error;
  bool onRequestQueue = false;
};

class TelvoAPITest : public test::KitFixture {
 protected:
  // Starts each test with an empty service file, which carries no key.
  TelvoAPITest() { writeServiceFile("{}"); }

  std::shared_ptr<TelvoAPI> api() { return Telvo::instance()->api(); }

  // The shared promise lets the completion be copied while the test keeps the future; the queue is
  // captured now so the completion can ask whether it is running on it.
  template <class T>
  std::pair<TelvoConnector::Completion<T>, std::future<Outcome<T>>> capture() {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    auto queue = api()->requestQueue();
    return {[promise, queue](std::optional<T> value, std::optional<TelvoConnector::Error> error) {
              promise->set_value(Outcome<T>{std::move(value), std::move(error), queue->isCurrent()});
            },
            std::move(future)};
  }

  // Fast-forwards the retry waits of the shared policy while `future` is pending.
  template <class T>
  Outcome<T> waitAdvancingRetries(std::future<Outcome<T>>& future) {
    // Up to 2000 polls of 5 ms, each moving the manual clock to its next deadline, so pending
    // retry waits end without real waiting.
    for (int i = 0; i < 2000 && future.wait_for(5ms) != std::future_status::ready; ++i) clock->advanceToNextDeadline();
    return future.get();
  }

  test::ManualClockScope clock;
};

TEST_F(TelvoAPITest, RequestCarriesTheKitHeadersAndTheDocumentAsItsOnlyMember) {
  // The app_key from the service file is sent unchanged as the authorization header.
  writeServiceFile(R"({"app_key":"secret-key"})");
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit/1", completion);
  auto outcome = future.get();
  ASSERT_TRUE(outcome.value);
  EXPECT_TRUE(outcome.onRequestQueue);

  auto requests = sandbox.requests(Operation::ad);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/graphql");
  EXPECT_EQ(request.header("x-ios-bundle-identifier"), "com.example.host");
  EXPECT_EQ(request.header("authorization"), "secret-key");
  EXPECT_EQ(request.header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  // The body has exactly one member, "query", and the sandbox reads the same query text from it.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(request.query, body["query"]);
  // The unit id is embedded in the query as a quoted string, with its slash escaped in the JSON
  // body.
  EXPECT_NE(request.body.find(R"(unit: \"unit\/1\",\n)"), std::string::npos) << request.body;
  EXPECT_TRUE(request.body.starts_with(R"({"query":"query MyQuery {\n  requestAd(input: {\n    uid: \")"));
  EXPECT_TRUE(request.body.ends_with(R"(\n    }\n}"})"));
}

TEST_F(TelvoAPITest, EmptyKeySendsNoAuthorizationAndMissingBundleIdentifierIsSentEmpty) {
  // An empty main bundle still sends the bundle header, but with an empty value.
  platform::Bundle::setMain(platform::Bundle());
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit", completion);
  future.get();
  auto request = sandbox.requests(Operation::ad).at(0);
  // With no key in the service file, no authorization header is sent at all.
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_EQ(request.header("x-ios-bundle-identifier"), "");
}

// The HTTP status is not checked: a 500 whose body decodes completes with the value and no error.
TEST_F(TelvoAPITest, ErrorStatusWithADecodableBodyIsAReply) {
  sandbox.script(Operation::ad, ScriptedReply::json(500, R"({"data":{"requestAd":{"id":"tx-1","creative":"<b>"}}})"));
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit", completion);
  auto outcome = future.get();
  ASSERT_TRUE(outcome.value);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.value->id(), "tx-1");
  EXPECT_EQ(outcome.value->creative(), "<b>");
}

TEST_F(TelvoAPITest, UndecodableRepliesAreRetriedThreeTimesWithTheSameBodyThenFail) {
  // Four undecodable replies in turn: an empty 204, an empty 200, an HTML page, and a null
  // requestAd.
  sandbox.script(Operation::ad, ScriptedReply::json(204, ""));
  sandbox.script(Operation::ad, ScriptedReply::json(200, ""));
  ScriptedReply html = ScriptedReply::json(200, "<html><body>Bad gateway</body></html>");
  html.contentType = "text/html";
  sandbox.script(Operation::ad, html);
  sandbox.script(Operation::ad, ScriptedReply::json(200, R"({"data":{"requestAd":null}})"));
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit", completion);
  auto outcome = waitAdvancingRetries(future);
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), platform::HttpError::Kind::decodingFailed);
  EXPECT_TRUE(outcome.onRequestQueue);

  auto requests = sandbox.requests(Operation::ad);
  // One first send plus three retries, each resending the same body.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request.body, requests[0].body);
  // The logged waits double from 2000 ms for each retry of the same request.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Telvo::RetryPolicy retrying request in 2000ms.",
                                                   "Telvo::RetryPolicy retrying request in 4000ms.",
                                                   "Telvo::RetryPolicy retrying request in 8000ms."}));
  // After giving up, the shared delay is back at 1.
  EXPECT_EQ(api()->retryPolicy()->delay(), 1);
}

TEST_F(TelvoAPITest, DroppedConnectionIsRetriedLikeAnyFailureAndTheDelayIsShared) {
  sandbox.script(Operation::ad, ScriptedReply::dropped());
  auto [first, firstDone] = capture<AdRes>();
  api()->requestAd("unit", first);
  auto outcome = waitAdvancingRetries(firstDone);
  ASSERT_TRUE(outcome.value);
  // One retry leaves the shared delay at 2, and a later success keeps it there.
  EXPECT_EQ(api()->retryPolicy()->delay(), 2);  // success does not lower it

  sandbox.script(Operation::remoteConfig, ScriptedReply::json(200, "not json"));
  auto [second, secondDone] = capture<RemoteConfigRes>();
  api()->requestRemoteConfig(second);
  EXPECT_TRUE(waitAdvancingRetries(secondDone).value);
  // The second request's single retry waits 4000 ms because it starts from the delay left by the
  // first request.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Telvo::RetryPolicy retrying request in 2000ms.",
                                                   "Telvo::RetryPolicy retrying request in 4000ms."}));
}

TEST_F(TelvoAPITest, AdQueryTheServiceMayHaveProcessedGoesAtMostFourTimesALoad) {
  // The service fails every send after reading it, in ways that prove nothing about whether it acted on it. Each
  // is a transport failure on either protocol: over HTTP/1.1, where a GOAWAY is not sent, a close without a reply.
  const std::vector<ScriptedReply> failures = {
      ScriptedReply::goawayThenDrop(sandbox::Http2Error::noError, sandbox::GoawayLastStream::thisStream),
      ScriptedReply::goawayThenDrop(sandbox::Http2Error::enhanceYourCalm, sandbox::GoawayLastStream::none),
      ScriptedReply::reset(),
  };
  // Each failure kind runs as its own load, counting sends from the total before it.
  for (const ScriptedReply& failure : failures) {
    const std::size_t before = sandbox.requestCount(Operation::ad);
    sandbox.setDefaultReply(Operation::ad, failure);
    auto [completion, future] = capture<AdRes>();
    api()->requestAd("unit", completion);
    const auto outcome = waitAdvancingRetries(future);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), platform::HttpError::Kind::transport);
    // One send plus three retries per load, even though the service may have acted on every send.
    EXPECT_EQ(sandbox.requestCount(Operation::ad) - before, 4u);
  }
}

TEST_F(TelvoAPITest, ManyRequestsFailingTogetherEachEndWithinOneRequestsScheduleThenALoneFailureWaitsTwoSeconds) {
  // Without a bound on the shared wait, requests failing together multiply it until none of them ever ends.
  sandbox.setDefaultReply(Operation::ad, ScriptedReply::json(200, "not json"));
  constexpr int kRequests = 24;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kRequests; ++i) {
    // The completion can run off the test thread, so the count is atomic and the closure holds its
    // own shared pointer.
    api()->requestAd("unit", [ended](std::optional<AdRes> value, std::optional<TelvoConnector::Error> error) {
      EXPECT_FALSE(value);
      EXPECT_TRUE(error);
      ++*ended;
    });
  }
  // Real sleeps let the 24 requests reach their retry waits before the clock is advanced.
  for (int i = 0; i < 4000 && *ended < kRequests; ++i) {
    std::this_thread::sleep_for(2ms);
    clock->advanceToNextDeadline();
  }
  // Every request ended after its four sends, and no wait was longer than 8 s: each within 4 x 10 s + 3 x 8 s.
  ASSERT_EQ(*ended, kRequests);
  // Each request made exactly four sends before ending.
  EXPECT_EQ(sandbox.requestCount(Operation::ad), 4u * kRequests);
  for (const std::string& line : log.lines()) {
    EXPECT_TRUE(line == "Telvo::RetryPolicy retrying request in 2000ms." ||
                line == "Telvo::RetryPolicy retrying request in 4000ms." ||
                line == "Telvo::RetryPolicy retrying request in 8000ms.")
        << line;
  }
  // A following request starts from the reset delay, so its single retry waits 2000 ms.
  EXPECT_EQ(api()->retryPolicy()->delay(), 1);  // the last decision was a give-up

  log.clear();
  // One empty reply forces one retry; the next scripted reply succeeds.
  sandbox.script(Operation::ad, ScriptedReply::json(200, ""));
  sandbox.script(Operation::ad, ScriptedReply::json(200, R"({"data":{"requestAd":{"id":"tx","creative":""}}})"));
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit", completion);
  EXPECT_TRUE(waitAdvancingRetries(future).value);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Telvo::RetryPolicy retrying request in 2000ms."});
}

TEST_F(TelvoAPITest, ReplyOverFourMebibytesFailsLikeALostConnection) {
  // A creative of exactly 4 MiB makes the whole body larger than 4 MiB once the surrounding JSON
  // is added.
  const std::string creative(std::size_t{4} << 20, 'x');
  const std::string body = R"({"data":{"requestAd":{"id":"tx","creative":")" + creative + "\"}}}";
  sandbox.setDefaultReply(Operation::ad, ScriptedReply::json(200, body));
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit", completion);
  auto outcome = waitAdvancingRetries(future);
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), platform::HttpError::Kind::transport);
  // The oversized reply ends as a transport error carrying curl's file-size code, and it is
  // retried like one.
  EXPECT_EQ(outcome.error->curlCode(), CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(sandbox.requestCount(Operation::ad), 4u);
}

TEST_F(TelvoAPITest, RetriesAreSilentInProductionMode) {
  // Initializing in production mode fetches the remote config first; waiting for that request
  // keeps it from mixing with the ad request below.
  Telvo::initialize(true);
  sandbox.waitForRequests(Operation::remoteConfig, 1, 5s);
  sandbox.script(Operation::ad, ScriptedReply::json(200, ""));
  auto [completion, future] = capture<AdRes>();
  api()->requestAd("unit", completion);
  EXPECT_TRUE(waitAdvancingRetries(future).value);
  // The empty reply is retried once, but production mode writes no retry log lines.
  EXPECT_EQ(sandbox.requestCount(Operation::ad), 2u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TelvoAPITest, MetricValueJoinsThePresentIdentifiers) {
  struct Case {
    std::optional<std::string> txId;
    std::optional<std::string> unitId;
    std::string value;
  };
  // Present ids are joined with '@'. An empty id counts as present, so "" with "unit" gives
  // "@unit", and with both ids absent the value is empty.
  const Case cases[] = {{"tx", "unit", "tx@unit"}, {std::nullopt, "unit", "unit"}, {"tx", std::nullopt, "tx"},
                        {std::nullopt, std::nullopt, ""}, {"", "unit", "@unit"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    api()->reportMetric(TelvoMetricCode::adImpr, cases[i].txId, cases[i].unitId);
    // Waits for the i-th metric request to arrive before reading it.
    ASSERT_TRUE(sandbox.waitForRequests(Operation::metric, i + 1, 5s));
    const auto query = sandbox.requests(Operation::metric).at(i).query;
    EXPECT_NE(query.find("        key: \"AD_IMPR\",\n"), std::string::npos);
    EXPECT_NE(query.find("        value: \"" + cases[i].value + "\",\n"), std::string::npos) << query;
  }
}

TEST_F(TelvoAPITest, MetricWithoutCompletionIsStillRetriedWithTheSameTime) {
  // The first reply has a null invoke, which fails decoding and forces one retry.
  sandbox.script(Operation::metric, ScriptedReply::json(200, R"({"data":{"invoke":null}})"));
  api()->reportMetric(TelvoMetricCode::adClick, "tx", "unit");
  for (int i = 0; i < 2000 && sandbox.requestCount(Operation::metric) < 2; ++i) {
    std::this_thread::sleep_for(2ms);
    clock->advanceToNextDeadline();
  }
  auto requests = sandbox.requests(Operation::metric);
  ASSERT_EQ(requests.size(), 2u);
  // The retry resends the first body unchanged, so anything in it, the time included, is not
  // rebuilt.
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_NE(requests[0].query.find("key: \"AD_CLICK\""), std::string::npos);
}

}  // namespace
}  // namespace telvo
