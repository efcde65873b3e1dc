#include <support/SandboxFixture.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace telvo::test {
namespace {

using sandbox::Operation;
using sandbox::RecordedRequest;
using sandbox::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::Pair;

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

std::string bodyOf(const std::string& document) { return nlohmann::json{{"query", document}}.dump(); }

const std::string kRemoteConfigDocument = "    query GetRemoteConfig {\n      getRemoteConfig(input: {}) {\n  }\n}";
const std::string kAdDocument = "query MyQuery {\n  requestAd(input: {unitId: \"u\"}) {\n    id\n  }\n}";
const std::string kMetricDocument = "mutation TelvoMutaion {\n  invoke(input: {key: \"AD_IMPR\"}) {\n    message\n  }\n}";

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

/// Raw libcurl client of the sandbox, under the production host name, with peer and host verification on.
class RawClient {
 public:
  explicit RawClient(const sandbox::SandboxAdService& service, const std::string& caFile = {})
      : easy_(curl_easy_init()),
        connectTo_(curl_slist_append(nullptr, service.connectTo().c_str())),
        caFile_(caFile.empty() ? service.caFile() : caFile) {}

  Reply post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {}) {
    Slist headerList;
    for (const std::string& header : headers) {
      headerList.reset(curl_slist_append(headerList.release(), header.c_str()));
    }
    Reply reply;
    CURL* easy = easy_.get();
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_.get()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body), CURLE_OK);
    reply.code = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr), CURLE_OK);
    return reply;
  }

 private:
  Easy easy_;
  Slist connectTo_;
  std::string caFile_;
};

class SandboxAdServiceTest : public SandboxFixture {
 protected:
  Reply post(const std::string& document) { return client_.post(sandbox().endpoint(), bodyOf(document)); }

  RawClient client_{sandbox()};
};

TEST_F(SandboxAdServiceTest, AnswersEachOperationWithItsDefaultReply) {
  struct Case {
    std::string document;
    Operation operation;
    std::string body;
  };
  const std::vector<Case> cases = {
      {kRemoteConfigDocument, Operation::remoteConfig,
       R"({"data":{"getRemoteConfig":{"displayTag":null,"displayTagMacro":null,"active":true}}})"},
      {kMetricDocument, Operation::metric, R"({"data":{"invoke":{"message":"ok"}}})"},
      {"query Other { x }", Operation::unknown, R"({"errors":[{"message":"unknown operation"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Reply reply = post(c.document);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.operation == Operation::unknown ? 400 : 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(sandbox().requestCount(c.operation), 1u);
  }
}

TEST_F(SandboxAdServiceTest, DefaultAdReplyCarriesAFreshIdEachTime) {
  const Reply first = post(kAdDocument);
  const Reply second = post(kAdDocument);
  ASSERT_EQ(first.code, CURLE_OK);
  ASSERT_EQ(second.code, CURLE_OK);
  const auto firstAd = nlohmann::json::parse(first.body).at("data").at("requestAd");
  const auto secondAd = nlohmann::json::parse(second.body).at("data").at("requestAd");
  EXPECT_EQ(firstAd.at("creative"),
            "<a href=\"https://telvo.example/landing\"><img src=\"https://telvo.example/ad.png\"></a>");
  EXPECT_EQ(firstAd.at("action"), 1);
  EXPECT_FALSE(firstAd.at("id").get<std::string>().empty());
  EXPECT_NE(firstAd.at("id"), secondAd.at("id"));
}

TEST_F(SandboxAdServiceTest, ScriptedRepliesAreConsumedInOrderThenTheDefaultReturns) {
  sandbox().script(Operation::metric, ScriptedReply::json(500, R"({"first":1})"));
  sandbox().script(Operation::metric, ScriptedReply{204, "", "application/json", {}, false});
  ScriptedReply html{200, "<html></html>", "text/html", {}, false};
  sandbox().script(Operation::metric, html);
  sandbox().script(Operation::ad, ScriptedReply::json(200, R"({"ad":1})"));

  const Reply first = post(kMetricDocument);
  const Reply second = post(kMetricDocument);
  const Reply third = post(kMetricDocument);
  const Reply fourth = post(kMetricDocument);

  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, R"({"first":1})");
  EXPECT_EQ(second.status, 204);
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "<html></html>");
  EXPECT_EQ(fourth.body, R"({"data":{"invoke":{"message":"ok"}}})");
  EXPECT_EQ(post(kAdDocument).body, R"({"ad":1})");
}

TEST_F(SandboxAdServiceTest, ReplacedDefaultReplyServesEveryUnscriptedRequest) {
  sandbox().setDefaultReply(Operation::remoteConfig, ScriptedReply::json(503, "{}"));
  EXPECT_EQ(post(kRemoteConfigDocument).status, 503);
  EXPECT_EQ(post(kRemoteConfigDocument).status, 503);
}

TEST_F(SandboxAdServiceTest, DelayedReplyArrivesAfterTheDelay) {
  ScriptedReply delayed = ScriptedReply::json(200, "{}");
  delayed.delay = std::chrono::milliseconds(200);
  sandbox().script(Operation::ad, delayed);

  const auto start = std::chrono::steady_clock::now();
  const Reply reply = post(kAdDocument);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "{}");
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(SandboxAdServiceTest, DroppedConnectionIsACurlErrorWithoutAReply) {
  sandbox().script(Operation::ad, ScriptedReply::dropped());
  const Reply reply = post(kAdDocument);
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 1u);
}

TEST_F(SandboxAdServiceTest, RecordsMethodPathHeadersExactlyAsSentBodyAndQuery) {
  const std::string body = bodyOf(kAdDocument);
  client_.post(sandbox().endpoint(), body,
               {"X-Ios-Bundle-Identifier: com.example.host", "Content-Type: application/json", "X-Empty;",
                "Authorization: a%20b+c/="});

  const std::vector<RecordedRequest> records = sandbox().requests();
  ASSERT_EQ(records.size(), 1u);
  const RecordedRequest& record = records[0];
  EXPECT_EQ(record.method, "POST");
  EXPECT_EQ(record.path, "/graphql");
  EXPECT_EQ(record.body, body);
  EXPECT_EQ(record.query, kAdDocument);
  EXPECT_EQ(record.operation, Operation::ad);
  EXPECT_THAT(record.headers,
              ElementsAre(Pair("accept", "*/*"), Pair("authorization", "a%20b+c/="),
                          Pair("content-length", std::to_string(body.size())), Pair("content-type", "application/json"),
                          Pair("host", sandbox().host()), Pair("x-empty", ""),
                          Pair("x-ios-bundle-identifier", "com.example.host")));
  EXPECT_EQ(record.header("x-ios-bundle-identifier"), "com.example.host");
  EXPECT_EQ(record.header("x-missing"), std::nullopt);
}

TEST_F(SandboxAdServiceTest, UnknownPathIsNotFoundAndRecorded) {
  const Reply reply = client_.post("https://" + sandbox().host() + "/other", bodyOf(kAdDocument));
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 404);
  const auto records = sandbox().requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/other");
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 0u);
}

TEST_F(SandboxAdServiceTest, BodyWithoutAQueryIsAnUnknownOperation) {
  const Reply reply = client_.post(sandbox().endpoint(), "not json");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(sandbox().requestCount(Operation::unknown), 1u);
}

TEST_F(SandboxAdServiceTest, ReusedEasyHandleKeepsOneTlsConnection) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(kMetricDocument).code, CURLE_OK);
  EXPECT_EQ(sandbox().requestCount(Operation::metric), 5u);
  EXPECT_EQ(sandbox().tlsConnectionCount(), 1u);
}

TEST_F(SandboxAdServiceTest, WaitForRequestsReturnsOnceTheyArriveAndTimesOutOtherwise) {
  EXPECT_FALSE(sandbox().waitForRequests(Operation::ad, 1, std::chrono::milliseconds(20)));
  post(kAdDocument);
  EXPECT_TRUE(sandbox().waitForRequests(Operation::ad, 1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(sandbox().waitForRequests(Operation::ad, 2, std::chrono::milliseconds(20)));
}

TEST_F(SandboxAdServiceTest, CertificateIsTrustedOnlyThroughTheAuthorityFileAndOnlyForTheHost) {
  // Another host name routed to the same port fails the name check.
  Slist route(curl_slist_append(nullptr, ("other.example:443:127.0.0.1:" + std::to_string(sandbox().port())).c_str()));
  Easy easy(curl_easy_init());
  std::string sink;
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, "https://other.example/graphql"), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, route.get()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_CAINFO, sandbox().caFile().c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &appendBody), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_PEER_FAILED_VERIFICATION);

  // Another sandbox's authority does not vouch for this one.
  sandbox::SandboxAdService other;
  RawClient untrusting(sandbox(), other.caFile());
  EXPECT_EQ(untrusting.post(sandbox().endpoint(), bodyOf(kAdDocument)).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(sandbox().requests().size(), 0u);
}

TEST(SandboxAdServiceLifetime, AuthorityFileExistsWhileRunningAndIsRemovedAtStop) {
  std::string caFile;
  {
    sandbox::SandboxAdService service;
    caFile = service.caFile();
    EXPECT_TRUE(std::filesystem::exists(caFile));
    EXPECT_EQ(service.endpoint(), "https://" TELVO_SERVICE_HOST_FOR_SANDBOX "/graphql");
    EXPECT_GT(service.port(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(caFile));
}

TEST(SandboxAdServiceLifetime, StopCutsADelayedReplyShortAndDropsItsConnection) {
  const auto start = std::chrono::steady_clock::now();
  Reply reply;
  std::thread client;
  {
    sandbox::SandboxAdService service;
    ScriptedReply slow = ScriptedReply::json(200, "{}");
    slow.delay = std::chrono::seconds(30);
    service.script(Operation::ad, slow);
    client = std::thread([&reply, raw = std::make_shared<RawClient>(service), url = service.endpoint()] {
      reply = raw->post(url, bodyOf(kAdDocument));
    });
    EXPECT_TRUE(service.waitForRequests(Operation::ad, 1, std::chrono::seconds(5)));
  }
  client.join();
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace telvo::test
