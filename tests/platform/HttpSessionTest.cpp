#include <support/FailingAllocations.h>
#include <support/MainLoop.h>
#include <support/SandboxFixture.h>
#include <support/ThreadWakeups.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/http/HttpSession.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace telvo::test {
namespace {

using namespace std::chrono_literals;
using platform::AdaptResult;
using platform::DataRequest;
using platform::Decoded;
using platform::DecodingFailure;
using platform::DispatchQueue;
using platform::HttpError;
using platform::HttpHeaders;
using platform::HttpMethod;
using platform::HttpRequest;
using platform::HttpSession;
using platform::RetryDecision;
using platform::SessionConfiguration;
using sandbox::GoawayLastStream;
using sandbox::Http2Error;
using sandbox::HttpVersion;
using sandbox::Operation;
using sandbox::RecordedRequest;
using sandbox::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kAdDocument = "query MyQuery {\n  requestAd(input: {unitId: \"u/1\", note: \"a\\\\b\"}) {\n    id\n  }\n}";

Decoded<nlohmann::json> decodeData(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("data")) return DecodingFailure{"the reply has no \"data\""};
  return Decoded<nlohmann::json>(std::in_place_index<0>, parsed.at("data"));
}

/// Interceptor that records every call, answers adapt with an optional time-out and retry with scripted decisions
/// (then "do not retry").
class RecordingInterceptor final : public platform::RequestInterceptor {
 public:
  struct AdaptCall {
    HttpRequest request;
    bool onRequestQueue;
  };
  struct RetryCall {
    int retryCount;
    HttpError error;
    bool onRootQueue;
  };

  RecordingInterceptor(std::shared_ptr<DispatchQueue> rootQueue, std::shared_ptr<DispatchQueue> requestQueue)
      : rootQueue_(std::move(rootQueue)), requestQueue_(std::move(requestQueue)) {}

  void setTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
  }
  void scriptDecisions(std::vector<RetryDecision> decisions) {
    std::lock_guard lock(mutex_);
    decisions_.assign(decisions.begin(), decisions.end());
  }
  /// Past the scripted decisions, retries each request at once until it has had `retries` retries.
  void retryUpTo(int retries) {
    std::lock_guard lock(mutex_);
    retries_ = retries;
  }
  std::vector<AdaptCall> adaptCalls() const {
    std::lock_guard lock(mutex_);
    return adaptCalls_;
  }
  std::vector<RetryCall> retryCalls() const {
    std::lock_guard lock(mutex_);
    return retryCalls_;
  }

  void adapt(const HttpRequest& request, HttpSession& /*session*/,
             std::function<void(AdaptResult)> completion) override {
    HttpRequest adapted = request;
    {
      std::lock_guard lock(mutex_);
      if (timeout_) adapted.setTimeoutInterval(*timeout_);
      adaptCalls_.push_back(AdaptCall{request, requestQueue_->isCurrent()});
    }
    completion(adapted);
  }

  void retry(const HttpRequest& /*request*/, int retryCount, HttpSession& /*session*/, const HttpError& error,
             std::function<void(RetryDecision)> completion) override {
    RetryDecision decision = RetryDecision::doNotRetry();
    {
      std::lock_guard lock(mutex_);
      retryCalls_.push_back(RetryCall{retryCount, error, rootQueue_->isCurrent()});
      if (!decisions_.empty()) {
        decision = decisions_.front();
        decisions_.pop_front();
      } else if (retryCount < retries_) {
        decision = RetryDecision::retryWithDelay(0.0);
      }
    }
    completion(decision);
  }

 private:
  const std::shared_ptr<DispatchQueue> rootQueue_;
  const std::shared_ptr<DispatchQueue> requestQueue_;
  mutable std::mutex mutex_;
  std::optional<double> timeout_;
  std::deque<RetryDecision> decisions_;
  int retries_ = 0;
  std::vector<AdaptCall> adaptCalls_;
  std::vector<RetryCall> retryCalls_;
};

/// Collects what a request delivers, and where.
struct Outcome {
  std::mutex mutex;
  std::condition_variable delivered;
  int deliveries = 0;
  bool onDeliveryQueue = true;
  std::optional<nlohmann::json> value;
  std::optional<HttpError> error;

  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return delivered.wait_for(lock, timeout, [this] { return deliveries > 0; });
  }
  int deliveryCount() {
    std::lock_guard lock(mutex);
    return deliveries;
  }
};

/// Blocks until every task queued on `queue` so far has run.
void flush(const std::shared_ptr<DispatchQueue>& queue) {
  std::promise<void> done;
  queue->async([&done] { done.set_value(); });
  done.get_future().wait();
}

/// A session on queues of the test's own, reaching the sandbox of `SandboxBase`.
template <typename SandboxBase>
class SessionHarness : public SandboxBase {
 protected:
  using SandboxBase::sandbox;

  SessionHarness() { session_ = makeSession(configuration()); }
  // Lets every task of the session finish while the fixture still owns the queues, so that they are stopped and
  // joined here rather than left to end on their own threads.
  ~SessionHarness() override {
    session_.reset();
    for (const auto& queue : {rootQueue_, requestQueue_, deliveryQueue_, rootQueue_}) flush(queue);
  }

  /// A configuration that reaches `service` (by default the fixture's sandbox).
  SessionConfiguration configuration(const sandbox::SandboxAdService* service = nullptr) {
    if (service == nullptr) service = &sandbox();
    SessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 10.0;
    configuration.timeoutIntervalForResource = 10.0;
    configuration.trustedCertificatesFile = service->caFile();
    configuration.hostOverrides.push_back(
        {service->host(), 443, "127.0.0.1", static_cast<std::uint16_t>(service->port())});
    return configuration;
  }

  /// A session on the fixture's queues with `interceptor` (by default the fixture's).
  std::shared_ptr<HttpSession> makeSession(SessionConfiguration configuration,
                                           std::shared_ptr<RecordingInterceptor> interceptor = nullptr) {
    return HttpSession::create(std::move(configuration), rootQueue_, requestQueue_, requestQueue_,
                               interceptor != nullptr ? std::move(interceptor) : interceptor_);
  }

  /// Points the fixture's session, with an interceptor of its own (returned), at `service`: a case's own sandbox.
  std::shared_ptr<RecordingInterceptor> useService(const sandbox::SandboxAdService& service) {
    auto interceptor = std::make_shared<RecordingInterceptor>(rootQueue_, requestQueue_);
    session_ = makeSession(configuration(&service), interceptor);
    return interceptor;
  }

  /// An ad query to `service` through the fixture's session.
  DataRequest adRequestTo(const sandbox::SandboxAdService& service) {
    return session_->request(service.endpoint(), HttpMethod::post, {{"query", kAdDocument}});
  }

  DataRequest adRequest(HttpHeaders headers = {{"X-Ios-Bundle-Identifier", "com.example.host"}}) {
    return session_->request(sandbox().endpoint(), HttpMethod::post, {{"query", kAdDocument}}, std::move(headers));
  }

  /// Attaches the reply handling, recording into `outcome`.
  void send(DataRequest request, const std::shared_ptr<Outcome>& outcome) {
    std::move(request).responseDecodable<nlohmann::json>(
        decodeData, deliveryQueue_,
        [outcome, queue = deliveryQueue_](std::optional<nlohmann::json> value, std::optional<HttpError> error) {
          std::lock_guard lock(outcome->mutex);
          outcome->deliveries += 1;
          outcome->onDeliveryQueue = outcome->onDeliveryQueue && queue->isCurrent();
          outcome->value = std::move(value);
          outcome->error = std::move(error);
          outcome->delivered.notify_all();
        });
  }

  std::shared_ptr<Outcome> sendAndWait(DataRequest request) {
    auto outcome = std::make_shared<Outcome>();
    send(std::move(request), outcome);
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }

  std::shared_ptr<DispatchQueue> rootQueue_ = DispatchQueue::makeSerial("test.TelvoAds.api-root");
  std::shared_ptr<DispatchQueue> requestQueue_ = DispatchQueue::makeSerial("test.TelvoAds.api-request");
  std::shared_ptr<DispatchQueue> deliveryQueue_ = DispatchQueue::makeSerial("test.delivery");
  std::shared_ptr<RecordingInterceptor> interceptor_ =
      std::make_shared<RecordingInterceptor>(rootQueue_, requestQueue_);
  std::shared_ptr<HttpSession> session_;
};
/// The session against a sandbox that speaks HTTP/1.1 only, and against one that offers HTTP/2 as well.
class HttpSessionTest : public SessionHarness<SandboxProtocolFixture> {};
TELVO_OVER_BOTH_HTTP_VERSIONS(HttpSessionTest);

/// The session where what it does cannot depend on the protocol: the request never reaches the service.
class HttpSessionOfflineTest : public SessionHarness<SandboxFixture> {};

/// The session against a sandbox that offers HTTP/2, for what only HTTP/2 has: streams, their refusals and GOAWAY.
class HttpSessionHttp2Test : public SessionHarness<SandboxHttp2Fixture> {};

TEST_P(HttpSessionTest, WritesTheBodyAsCompactJsonWithSlashesEscaped) {
  const auto outcome = sendAndWait(adRequest());
  ASSERT_TRUE(outcome->value.has_value());

  const auto records = sandbox().requests(Operation::ad);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body,
            R"({"query":"query MyQuery {\n  requestAd(input: {unitId: \"u\/1\", note: \"a\\\\b\"}) {\n    id\n  }\n}"})");
  EXPECT_EQ(records[0].query, kAdDocument);
  EXPECT_EQ(records[0].method, "POST");
  EXPECT_EQ(records[0].path, "/graphql");
  EXPECT_EQ(records[0].version, spokenVersion());
}

TEST_P(HttpSessionTest, SendsTheCallersHeadersAndOnlyWhatHttpItselfNeeds) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::vector<std::pair<std::string, std::string>> expectedOwnHeaders;
  };
  const std::vector<Case> cases = {
      {"bundle identifier only",
       {{"X-Ios-Bundle-Identifier", "com.example.host"}},
       {{"content-type", "application/json"}, {"x-ios-bundle-identifier", "com.example.host"}}},
      {"empty bundle identifier is sent empty",
       {{"X-Ios-Bundle-Identifier", ""}},
       {{"content-type", "application/json"}, {"x-ios-bundle-identifier", ""}}},
      {"authorization as given",
       {{"X-Ios-Bundle-Identifier", "b"}, {"Authorization", "app-key-1"}},
       {{"authorization", "app-key-1"}, {"content-type", "application/json"}, {"x-ios-bundle-identifier", "b"}}},
      {"caller's content type is kept",
       {{"content-type", "application/graphql+json"}},
       {{"content-type", "application/graphql+json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = sandbox().requests().size();
    sendAndWait(adRequest(c.headers));
    const auto records = sandbox().requests();
    ASSERT_EQ(records.size(), before + 1);
    const RecordedRequest& record = records.back();
    std::multimap<std::string, std::string> expected(c.expectedOwnHeaders.begin(), c.expectedOwnHeaders.end());
    // HTTP/2 names the host in its ":authority" pseudo-header, not in a header field.
    if (!overHttp2()) expected.emplace("host", sandbox().host());
    expected.emplace("content-length", std::to_string(record.body.size()));
    EXPECT_EQ(record.headers, expected);
    EXPECT_EQ(record.authority, sandbox().host());
  }
}

TEST_P(HttpSessionTest, ReplyWithErrorStatusAndDecodableBodyIsAValue) {
  sandbox().script(Operation::ad, ScriptedReply::json(500, R"({"data":{"requestAd":null}})"));
  const auto outcome = sendAndWait(adRequest());
  EXPECT_FALSE(outcome->error.has_value());
  ASSERT_TRUE(outcome->value.has_value());
  EXPECT_EQ(*outcome->value, nlohmann::json::parse(R"({"requestAd":null})"));
  EXPECT_TRUE(interceptor_->retryCalls().empty());
}

TEST_P(HttpSessionTest, EmptyAndUndecodableRepliesFailEveryAttemptThroughTheRetryHook) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    HttpError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"204 without body", ScriptedReply{204, "", "application/json", {}, false}, HttpError::Kind::emptyResponse},
      {"205 without body", ScriptedReply{205, "", "application/json", {}, false}, HttpError::Kind::emptyResponse},
      {"200 with empty body", ScriptedReply{200, "", "application/json", {}, false}, HttpError::Kind::emptyResponse},
      {"200 with an HTML page", ScriptedReply{200, "<html><body>hi</body></html>", "text/html", {}, false},
       HttpError::Kind::decodingFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host(), GetParam());
    auto interceptor = std::make_shared<RecordingInterceptor>(rootQueue_, requestQueue_);
    interceptor->scriptDecisions({RetryDecision::retryWithDelay(0.0), RetryDecision::retryWithDelay(0.01)});
    auto session = makeSession(configuration(&service), interceptor);
    service.setDefaultReply(Operation::ad, c.reply);

    auto outcome = std::make_shared<Outcome>();
    std::move(session->request(service.endpoint(), HttpMethod::post, {{"query", kAdDocument}},
                               {{"X-Ios-Bundle-Identifier", "com.example.host"}}))
        .responseDecodable<nlohmann::json>(decodeData, deliveryQueue_,
                                           [outcome](std::optional<nlohmann::json> value, std::optional<HttpError> error) {
                                             std::lock_guard lock(outcome->mutex);
                                             outcome->deliveries += 1;
                                             outcome->value = std::move(value);
                                             outcome->error = std::move(error);
                                             outcome->delivered.notify_all();
                                           });
    ASSERT_TRUE(outcome->wait());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_FALSE(outcome->value.has_value());
    EXPECT_EQ(outcome->error->kind(), c.kind);
    EXPECT_EQ(outcome->error->httpStatus(), c.reply.status);

    const auto retries = interceptor->retryCalls();
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(retries[i].retryCount, i);
      EXPECT_EQ(retries[i].error.kind(), c.kind);
      EXPECT_TRUE(retries[i].onRootQueue);
    }
    const auto adapts = interceptor->adaptCalls();
    ASSERT_EQ(adapts.size(), 3u);
    for (const auto& call : adapts) EXPECT_TRUE(call.onRequestQueue);

    const auto records = service.requests(Operation::ad);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].body, records[0].body);
    EXPECT_EQ(records[2].body, records[0].body);
    EXPECT_EQ(records[1].headers, records[0].headers);
    EXPECT_EQ(records[2].headers, records[0].headers);
    session.reset();
    flush(deliveryQueue_);
    EXPECT_EQ(outcome->deliveryCount(), 1);
  }
}

TEST_P(HttpSessionTest, AdaptRunsOnTheRequestQueueBeforeEachAttemptWithTheBuiltRequest) {
  interceptor_->scriptDecisions({RetryDecision::retryWithDelay(0.0)});
  sandbox().script(Operation::ad, ScriptedReply::json(200, "not json"));
  const auto outcome = sendAndWait(adRequest());
  ASSERT_TRUE(outcome->value.has_value());

  const auto adapts = interceptor_->adaptCalls();
  ASSERT_EQ(adapts.size(), 2u);
  for (const auto& call : adapts) {
    EXPECT_TRUE(call.onRequestQueue);
    EXPECT_EQ(call.request.url(), sandbox().endpoint());
    EXPECT_EQ(call.request.method(), HttpMethod::post);
    EXPECT_EQ(call.request.headers(),
              (HttpHeaders{{"X-Ios-Bundle-Identifier", "com.example.host"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(call.request.body(), sandbox().requests(Operation::ad)[0].body);
    EXPECT_EQ(call.request.timeoutInterval(), std::nullopt);
  }
}

TEST_P(HttpSessionTest, DeliversOnceOnTheNamedQueueNeverDuringTheCall) {
  auto outcome = std::make_shared<Outcome>();
  std::atomic<bool> callReturned{false};
  bool deliveredDuringCall = false;
  // Attaching from a task of the delivery queue itself: the completion cannot run before that task ends.
  deliveryQueue_->async([&] {
    send(adRequest(), outcome);
    send(session_->request("not a url", HttpMethod::post, {}), std::make_shared<Outcome>());
    deliveredDuringCall = outcome->deliveryCount() > 0;
    callReturned = true;
  });
  ASSERT_TRUE(outcome->wait());
  EXPECT_TRUE(callReturned);
  EXPECT_FALSE(deliveredDuringCall);
  session_.reset();
  flush(rootQueue_);
  flush(deliveryQueue_);
  EXPECT_EQ(outcome->deliveryCount(), 1);
  EXPECT_TRUE(outcome->onDeliveryQueue);
}

TEST_F(HttpSessionOfflineTest, RequestThatCannotBeBuiltFailsAtOnceWithoutTheRetryHook) {
  struct Case {
    std::string url;
    HttpHeaders headers;
    HttpError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not a url", {}, HttpError::Kind::invalidURL},
      {"", {}, HttpError::Kind::invalidURL},
      {"ftp://ads.telvo.example/graphql", {}, HttpError::Kind::invalidURL},
      {"https://", {}, HttpError::Kind::invalidURL},
      {"https://ads.telvo.example/graph ql", {}, HttpError::Kind::invalidURL},
      {"https://ads.telvo.example/graphql", {{"X-Ios-Bundle-Identifier", "a\r\nX-Injected: 1"}},
       HttpError::Kind::invalidHeader},
      {"https://ads.telvo.example/graphql", {{"Bad Name", "v"}}, HttpError::Kind::invalidHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DataRequest request = session_->request(c.url, HttpMethod::post, {{"query", kAdDocument}}, c.headers);
    EXPECT_FALSE(request.request().has_value());
    const auto outcome = sendAndWait(std::move(request));
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), c.kind);
    EXPECT_TRUE(outcome->onDeliveryQueue);
  }
  flush(rootQueue_);
  EXPECT_TRUE(interceptor_->adaptCalls().empty());
  EXPECT_TRUE(interceptor_->retryCalls().empty());
  EXPECT_TRUE(sandbox().requests().empty());
}

TEST_F(HttpSessionOfflineTest, ParametersThatAreNotUtf8FailAsEncodingFailure) {
  const auto outcome =
      sendAndWait(session_->request(sandbox().endpoint(), HttpMethod::post, {{"query", std::string("\xff\xfe")}}));
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(outcome->error->kind(), HttpError::Kind::encodingFailed);
  EXPECT_TRUE(sandbox().requests().empty());
}

TEST_P(HttpSessionTest, ConnectionLostAfterTheRequestWasReadFailsTheAttemptWithoutSendingItAgain) {
  // A kept-alive connection is where curl would otherwise send the request once more on its own, on HTTP/2 too
  // after a reset.
  struct Case {
    const char* name;
    ScriptedReply loss;
    bool keptAlive;
  };
  const std::vector<Case> cases = {
      {"closed, new connection", ScriptedReply::dropped(), false},
      {"closed, kept-alive connection", ScriptedReply::dropped(), true},
      {"reset, new connection", ScriptedReply::reset(), false},
      {"reset, kept-alive connection", ScriptedReply::reset(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host(), GetParam());
    const auto interceptor = useService(service);
    if (c.keptAlive) {
      ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());
    }
    service.script(Operation::ad, c.loss);

    const auto outcome = sendAndWait(adRequestTo(service));
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
    EXPECT_EQ(outcome->error->httpStatus(), 0);
    if (!c.loss.resetConnection) {
      // As curl tells a stream cut short by the end of its connection, and a connection that closes with nothing.
      EXPECT_EQ(outcome->error->curlCode(), overHttp2() ? CURLE_PARTIAL_FILE : CURLE_GOT_NOTHING);
    }
    EXPECT_EQ(service.requestCount(Operation::ad), c.keptAlive ? 2u : 1u);
    const auto retries = interceptor->retryCalls();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].retryCount, 0);
    EXPECT_EQ(retries[0].error, *outcome->error);
    session_.reset();
  }
}

TEST_P(HttpSessionTest, ARequestReachesAServiceThatDropsEveryConnectionOncePerAttempt) {
  // Several kept-alive connections, each of which curl could otherwise try in turn within one attempt: six requests
  // held at once take six over HTTP/1.1.
  ScriptedReply held = ScriptedReply::json(200, R"({"data":{}})");
  held.held = true;
  std::vector<std::shared_ptr<Outcome>> warmUp;
  for (int i = 0; i < 6; ++i) {
    sandbox().script(Operation::ad, held);
    send(adRequest(), warmUp.emplace_back(std::make_shared<Outcome>()));
  }
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, 6, 5s));
  sandbox().releaseHeldReplies();
  for (auto& outcome : warmUp) ASSERT_TRUE(outcome->wait() && outcome->value.has_value());
  // HTTP/2 carries them all on one connection.
  ASSERT_EQ(sandbox().tlsConnectionCount(), overHttp2() ? 1u : 6u);
  const std::size_t before = sandbox().requestCount(Operation::ad);
  sandbox().setDefaultReply(Operation::ad, ScriptedReply::dropped());
  interceptor_->scriptDecisions({RetryDecision::retryWithDelay(0.0), RetryDecision::retryWithDelay(0.0),
                                 RetryDecision::retryWithDelay(0.0)});
  const auto outcome = sendAndWait(adRequest());
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(sandbox().requestCount(Operation::ad) - before, 4u);
  EXPECT_EQ(interceptor_->retryCalls().size(), 4u);
}

TEST_P(HttpSessionTest, RedirectIsFollowedWithinTheAttemptAsLibcurlFollowsIt) {
  // 307 and 308 keep the method and the body, 301, 302 and 303 turn a POST into a GET; credentials go to the origin
  // the attempt was made for and to no other. Each hop reaches the same sandbox, the second origin by its own port.
  auto configuration = this->configuration();
  configuration.hostOverrides.push_back({sandbox().host(), 8443, "127.0.0.1", static_cast<std::uint16_t>(sandbox().port())});
  session_ = makeSession(configuration);
  const std::string elsewhere = "https://" + sandbox().host() + ":8443/graphql";
  struct Hop {
    std::string method;
    bool credentials;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> redirects;  // status and Location, one per hop
    std::vector<Hop> followed;                          // what each further request carried
  };
  const std::vector<Case> cases = {
      {"307, same origin", {{307, sandbox().endpoint() + "?moved"}}, {{"POST", true}}},
      {"308, relative", {{308, "/graphql?moved"}}, {{"POST", true}}},
      {"301", {{301, sandbox().endpoint()}}, {{"GET", true}}},
      {"302", {{302, sandbox().endpoint()}}, {{"GET", true}}},
      {"303", {{303, sandbox().endpoint()}}, {{"GET", true}}},
      {"307 to another origin", {{307, elsewhere}}, {{"POST", false}}},
      {"307 to another origin and back", {{307, elsewhere}, {307, sandbox().endpoint()}},
       {{"POST", false}, {"POST", true}}},
  };
  const HttpHeaders headers = {{"X-Ios-Bundle-Identifier", "b"}, {"Authorization", "app-key"}, {"Cookie", "c=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sandbox().requests().size();
    for (const auto& [status, location] : c.redirects) {
      ScriptedReply redirect = ScriptedReply::json(status, "");
      redirect.headers = {{"Location", location}};
      sandbox().script(Operation::ad, redirect);
    }
    sendAndWait(adRequest(headers));
    const auto requests = sandbox().requests();
    ASSERT_EQ(requests.size(), before + 1 + c.followed.size());
    const RecordedRequest& first = requests[before];
    for (std::size_t i = 0; i < c.followed.size(); ++i) {
      SCOPED_TRACE(i);
      const RecordedRequest& request = requests[before + 1 + i];
      EXPECT_EQ(request.method, c.followed[i].method);
      EXPECT_EQ(request.body, c.followed[i].method == "POST" ? first.body : "");
      EXPECT_EQ(request.header("authorization"), c.followed[i].credentials ? std::optional<std::string>("app-key")
                                                                              : std::nullopt);
      EXPECT_EQ(request.header("cookie"), c.followed[i].credentials ? std::optional<std::string>("c=1") : std::nullopt);
      EXPECT_EQ(request.header("x-ios-bundle-identifier"), "b");
    }
  }
  EXPECT_EQ(interceptor_->retryCalls().size(), 3u);  // the GETs' 404s alone fail to decode
}

TEST_P(HttpSessionTest, RedirectThatIsNotFollowedFailsTheAttempt) {
  struct Case {
    const char* name;
    int redirects;
    std::string location;
    CURLcode code;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"to plain http", 1, "http://" + sandbox().host() + "/graphql", CURLE_UNSUPPORTED_PROTOCOL, 1},
      {"a seventeenth time", 17, sandbox().endpoint(), CURLE_TOO_MANY_REDIRECTS, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sandbox().requests().size();
    const std::size_t retriesBefore = interceptor_->retryCalls().size();
    for (int i = 0; i < c.redirects; ++i) {
      ScriptedReply redirect = ScriptedReply::json(307, "");
      redirect.headers = {{"Location", c.location}};
      sandbox().script(Operation::ad, redirect);
    }
    const auto outcome = sendAndWait(adRequest());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
    EXPECT_EQ(outcome->error->curlCode(), c.code);
    EXPECT_EQ(sandbox().requests().size() - before, c.requests);
    EXPECT_EQ(interceptor_->retryCalls().size(), retriesBefore + 1);
  }
}

TEST_F(HttpSessionHttp2Test, StreamProvenUnprocessedIsSentAgainAtOnceWithinTheAttempt) {
  // What libcurl's reports prove the service never processed goes again without the retry hook's wait.
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool keptAlive;
  };
  const std::vector<Case> cases = {
      {"refused, new connection", ScriptedReply::refused(), false},
      {"left out of a GOAWAY, new connection", ScriptedReply::leftOutOfGoaway(), false},
      {"left out of a GOAWAY, kept-alive connection", ScriptedReply::leftOutOfGoaway(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host());
    const auto interceptor = useService(service);
    if (c.keptAlive) {
      ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());
    }
    service.script(Operation::ad, c.reply);

    const auto outcome = sendAndWait(adRequestTo(service));
    ASSERT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
    const auto requests = service.requests(Operation::ad);
    const std::size_t first = c.keptAlive ? 1 : 0;
    ASSERT_EQ(requests.size(), first + 2);
    EXPECT_EQ(requests[first].version, HttpVersion::http2);
    EXPECT_EQ(requests[first + 1].version, HttpVersion::http2);
    EXPECT_EQ(requests[first + 1].body, requests[first].body);
    EXPECT_TRUE(interceptor->retryCalls().empty());
    session_.reset();
  }
}

TEST_F(HttpSessionHttp2Test, StreamResetWithHttp11RequiredFailsItsAttemptAndTheServiceIsSpokenToOverHttp11) {
  // The reset says how to speak to the service, not that it left the request alone: it may come after the reply
  // has begun, a redirect's among them. The attempt fails, its request sent once; the retry and every later request
  // go over HTTP/1.1.
  struct Case {
    const char* name;
    ScriptedReply reset;
    bool keptAlive;
    const char* says;
  };
  const std::string body = R"({"data":{"requestAd":{"id":"cut short"}}})";
  const char* const reset = "the service reset the request's stream with HTTP_1_1_REQUIRED";
  ScriptedReply redirect = ScriptedReply::resetStreamAfterHeaders(Http2Error::http11Required, 307, "", 0);
  redirect.headers = {{"Location", sandbox().endpoint() + "?moved"}};
  const std::vector<Case> cases = {
      {"before any reply, new connection", ScriptedReply::resetStream(Http2Error::http11Required), false, reset},
      {"before any reply, kept-alive connection", ScriptedReply::resetStream(Http2Error::http11Required), true, reset},
      {"after the reply's HEADERS",
       ScriptedReply::resetStreamAfterHeaders(Http2Error::http11Required, 200, body, 0), false,
       "the service reset the request's stream with HTTP_1_1_REQUIRED after its reply began (status 200)"},
      {"after the reply's HEADERS and part of its body",
       ScriptedReply::resetStreamAfterHeaders(Http2Error::http11Required, 200, body, 12), false,
       "the service reset the request's stream with HTTP_1_1_REQUIRED after its reply began (status 200)"},
      {"after a redirect's HEADERS", redirect, false,
       "the service reset the request's stream with HTTP_1_1_REQUIRED after its reply began (status 307)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host());
    const auto interceptor = useService(service);
    interceptor->scriptDecisions({RetryDecision::retryWithDelay(0.0)});
    if (c.keptAlive) {
      ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());
    }
    const std::size_t first = service.requestCount(Operation::ad);
    service.script(Operation::ad, c.reset);

    const auto outcome = sendAndWait(adRequestTo(service));
    ASSERT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
    const auto retries = interceptor->retryCalls();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].error.kind(), HttpError::Kind::transport);
    EXPECT_EQ(retries[0].error.curlCode(), CURLE_HTTP2_STREAM);
    EXPECT_THAT(retries[0].error.debugDescription(), ::testing::HasSubstr(c.says));
    ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());

    const auto requests = service.requests(Operation::ad);
    ASSERT_EQ(requests.size(), first + 3);
    EXPECT_EQ(requests[first].version, HttpVersion::http2);
    EXPECT_EQ(requests[first + 1].version, HttpVersion::http1_1);
    EXPECT_EQ(requests[first + 2].version, HttpVersion::http1_1);
    EXPECT_EQ(interceptor->retryCalls().size(), 1u);
    session_.reset();
  }
}

TEST_F(HttpSessionHttp2Test, ServiceThatAsksForHttp11OrChangesWhatItSpeaksIsReachedWithinTheRetryBudget) {
  // Ten loads at once, each with three retries; the service never sees one attempt twice, and once the loads have
  // been served, later ones go as the service now speaks, at once.
  const std::string redirected = sandbox().host();
  const std::string target = sandbox().host() + ":8443";
  using sandbox::HttpVersions;
  using sandbox::RequestMatch;
  struct Case {
    const char* name;
    // Turns a fresh service into the case's; a first load may come before the change.
    std::function<void(sandbox::SandboxAdService&)> before;
    std::function<void(sandbox::SandboxAdService&)> change;
    HttpVersion later;
  };
  const ScriptedReply http1Required = ScriptedReply::resetStream(Http2Error::http11Required);
  const ScriptedReply goaway = ScriptedReply::goawayThenDrop(Http2Error::http11Required, GoawayLastStream::none);
  const auto firstMetOverHttp1 = [](sandbox::SandboxAdService& service) {
    service.setVersions(HttpVersions::http1Only);
    service.setStreamsPerConnection(1);  // so that the later loads make connections of their own
  };
  const auto nowOverHttp2 = [](sandbox::SandboxAdService& service, const ScriptedReply& http2Answer) {
    service.setVersions(HttpVersions::http2AndHttp1);
    service.setStreamsPerConnection(0);
    service.answerAlways({.version = HttpVersion::http2}, http2Answer);
  };
  const auto everyHttp2Request = [](const ScriptedReply& answer) {
    return [answer](sandbox::SandboxAdService& service) { service.answerAlways({.version = HttpVersion::http2}, answer); };
  };
  const std::vector<Case> cases = {
      {"a GOAWAY with HTTP_1_1_REQUIRED", nullptr, everyHttp2Request(goaway), HttpVersion::http1_1},
      {"a GOAWAY with HTTP_1_1_REQUIRED naming the stream, then a close", nullptr,
       everyHttp2Request(ScriptedReply::goawayThenDrop(Http2Error::http11Required, GoawayLastStream::thisStream)),
       HttpVersion::http1_1},
      {"first met over HTTP/1.1, then every stream reset with HTTP_1_1_REQUIRED", firstMetOverHttp1,
       [&](sandbox::SandboxAdService& service) { nowOverHttp2(service, http1Required); }, HttpVersion::http1_1},
      {"first met over HTTP/1.1, then a GOAWAY with HTTP_1_1_REQUIRED", firstMetOverHttp1,
       [&](sandbox::SandboxAdService& service) { nowOverHttp2(service, goaway); }, HttpVersion::http1_1},
      {"a 307 into a service that resets every stream with HTTP_1_1_REQUIRED", nullptr,
       [&](sandbox::SandboxAdService& service) {
         ScriptedReply moved = ScriptedReply::json(307, "");
         moved.headers = {{"Location", "https://" + target + "/graphql"}};
         service.answerAlways({.authority = redirected}, moved);
         service.answerAlways({.authority = target, .version = HttpVersion::http2}, http1Required);
       },
       HttpVersion::http1_1},
      {"asked for HTTP/1.1 once, then drops every request over HTTP/1.1",
       [&](sandbox::SandboxAdService& service) { service.script(Operation::ad, http1Required); },
       [&](sandbox::SandboxAdService& service) {
         service.answerAlways({.version = HttpVersion::http1_1}, ScriptedReply::dropped());
       },
       HttpVersion::http2},
  };
  constexpr int kLoads = 10;
  constexpr int kRetries = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host());
    auto configuration = this->configuration(&service);
    configuration.hostOverrides.push_back({service.host(), 8443, "127.0.0.1", static_cast<std::uint16_t>(service.port())});
    const auto interceptor = std::make_shared<RecordingInterceptor>(rootQueue_, requestQueue_);
    interceptor->retryUpTo(kRetries);
    session_ = makeSession(configuration, interceptor);
    if (c.before) {
      c.before(service);
      ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());
    }
    c.change(service);
    const std::size_t attemptsBefore = interceptor->adaptCalls().size();
    const std::size_t requestsBefore = service.requests().size();

    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < kLoads; ++i) send(adRequestTo(service), outcomes.emplace_back(std::make_shared<Outcome>()));
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome->wait());
      EXPECT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
    }
    // No service saw one attempt twice: a redirect reaches two, once each.
    const std::size_t attempts = interceptor->adaptCalls().size() - attemptsBefore;
    std::map<std::string, std::size_t> seenBy;
    const auto requests = service.requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) seenBy[requests[i].authority] += 1;
    for (const auto& [authority, seen] : seenBy) EXPECT_LE(seen, attempts) << authority;

    const std::size_t retriesBefore = interceptor->retryCalls().size();
    for (int i = 0; i < 2; ++i) {
      const auto outcome = sendAndWait(adRequestTo(service));
      ASSERT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
      EXPECT_EQ(service.requests().back().version, c.later);
    }
    EXPECT_EQ(interceptor->retryCalls().size(), retriesBefore);
    session_.reset();
  }
}

TEST_F(HttpSessionHttp2Test, ServiceIsKnownByWhatLibcurlConnectsToHoweverItsUrlSpellsIt) {
  // The service asks for HTTP/1.1 once; asked for under any spelling of its URL, it is spoken to over HTTP/1.1 at once.
  interceptor_->scriptDecisions({RetryDecision::retryWithDelay(0.0)});
  sandbox().script(Operation::ad, ScriptedReply::resetStream(Http2Error::http11Required));
  ASSERT_TRUE(sendAndWait(adRequest())->value.has_value());
  ASSERT_EQ(interceptor_->retryCalls().size(), 1u);
  for (const std::string url : {"https://ads.telvo.example:443/graphql", "https://ads.telvo.example:0443/graphql",
                                "https://ADS.Telvo.Example/graphql", "https://%61ds.telvo.example/graphql"}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(sandbox().host(), "ads.telvo.example");
    const auto outcome = sendAndWait(session_->request(url, HttpMethod::post, {{"query", kAdDocument}}));
    ASSERT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
    EXPECT_EQ(sandbox().requests().back().version, HttpVersion::http1_1);
  }
  EXPECT_EQ(interceptor_->retryCalls().size(), 1u);
}

TEST_F(HttpSessionHttp2Test, RequestTheServiceMayHaveProcessedGoesOncePerAttempt) {
  // After reading the query the service misbehaves. Unless libcurl's reports prove the stream untouched, each
  // attempt sends the query once, the retry hook decides on the next, and the failure says what happened.
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool keptAlive;
    const char* says;
    // libcurl keeps a connection on which a stream was reset, so a retry may go out on it as the service closes it,
    // and never reach the service.
    bool retryMayBeLost = false;
  };
  const ScriptedReply malformed = ScriptedReply::malformedUnderGoaway(R"({"data":{}})");
  const ScriptedReply protocolError = ScriptedReply::resetStreamThenDrop(Http2Error::protocolError);
  const ScriptedReply calm = ScriptedReply::goawayThenDrop(Http2Error::enhanceYourCalm, GoawayLastStream::none);
  const std::vector<Case> cases = {
      {"malformed reply, then a GOAWAY naming its stream; new connection", malformed, false, "GOAWAY: NO_ERROR"},
      {"malformed reply, then a GOAWAY naming its stream; kept-alive connection", malformed, true, "GOAWAY: NO_ERROR"},
      {"stream reset with PROTOCOL_ERROR, then a close; new connection", protocolError, false, "PROTOCOL_ERROR", true},
      {"stream reset with PROTOCOL_ERROR, then a close; kept-alive connection", protocolError, true, "PROTOCOL_ERROR",
       true},
      {"GOAWAY with ENHANCE_YOUR_CALM and last stream 0; new connection", calm, false, "ENHANCE_YOUR_CALM"},
      {"GOAWAY with ENHANCE_YOUR_CALM and last stream 0; kept-alive connection", calm, true, "ENHANCE_YOUR_CALM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host());
    const auto interceptor = useService(service);
    interceptor->scriptDecisions({RetryDecision::retryWithDelay(0.0), RetryDecision::retryWithDelay(0.0)});
    service.setDefaultReply(Operation::ad, c.reply);
    if (c.keptAlive) {
      service.script(Operation::ad, ScriptedReply::json(200, R"({"data":{}})"));
      ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());
    }
    const std::size_t before = service.requestCount(Operation::ad);

    const auto outcome = sendAndWait(adRequestTo(service));
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
    const auto retries = interceptor->retryCalls();
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(retries[i].retryCount, i);
      EXPECT_EQ(retries[i].error.kind(), HttpError::Kind::transport);
    }
    EXPECT_THAT(retries[0].error.debugDescription(), ::testing::HasSubstr(c.says));
    const std::size_t seen = service.requestCount(Operation::ad) - before;
    if (c.retryMayBeLost) {
      EXPECT_GE(seen, 1u);
      EXPECT_LE(seen, 3u);
    } else {
      EXPECT_EQ(seen, 3u);
      for (const auto& retry : retries) EXPECT_THAT(retry.error.debugDescription(), ::testing::HasSubstr(c.says));
    }
    session_.reset();
  }
}

TEST_F(HttpSessionHttp2Test, RefusalLibcurlDoesNotProveCostsAFailedAttempt) {
  // libcurl 7.88 tells these refusals exactly as it tells a stream the service may have processed: on a connection
  // another transfer has used, as a dead connection; under a GOAWAY that names the stream, as a reset.
  struct Case {
    const char* name;
    enum { keptAlive, joined, underGoaway } connection;
    CURLcode code;
    const char* says;
  };
  const char* const deadConnection = "the request's stream ended without a reply, and libcurl took its connection for dead";
  const std::vector<Case> cases = {
      {"a kept-alive connection", Case::keptAlive, CURLE_GOT_NOTHING, deadConnection},
      {"a connection the attempt opened, which another request joined", Case::joined, CURLE_GOT_NOTHING,
       deadConnection},
      {"a GOAWAY naming the stream", Case::underGoaway, CURLE_PARTIAL_FILE,
       "the service reset the request's stream as it ended the connection (the service's GOAWAY: NO_ERROR, last "
       "stream 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::SandboxAdService service(sandbox().host());
    const auto interceptor = useService(service);
    interceptor->scriptDecisions({RetryDecision::retryWithDelay(0.0)});
    ScriptedReply refusal = ScriptedReply::refused();
    auto joining = std::make_shared<Outcome>();
    switch (c.connection) {
      case Case::keptAlive:
        ASSERT_TRUE(sendAndWait(adRequestTo(service))->value.has_value());
        break;
      case Case::joined:
        // The refusal waits until the second request is on the connection too.
        refusal.held = true;
        service.script(Operation::ad, refusal);
        service.script(Operation::ad, ScriptedReply::json(200, R"({"data":{}})"));
        break;
      case Case::underGoaway:
        refusal.goaway = sandbox::ScriptedGoaway{Http2Error::noError, GoawayLastStream::thisStream};
        break;
    }
    const std::size_t first = service.requestCount(Operation::ad);
    if (c.connection != Case::joined) service.script(Operation::ad, refusal);

    auto outcome = std::make_shared<Outcome>();
    send(adRequestTo(service), outcome);
    if (c.connection == Case::joined) {
      // Once the first request is in, libcurl knows its connection carries streams and puts the second on it.
      ASSERT_TRUE(service.waitForRequests(Operation::ad, 1, 5s));
      send(adRequestTo(service), joining);
      ASSERT_TRUE(service.waitForRequests(Operation::ad, 2, 5s));
      // Counted before the refusal: libcurl gives the refused stream's connection up and sends again on a new one,
      // which the kit stops only once it is made.
      ASSERT_EQ(service.tlsConnectionCount(), 1u) << "the second request came on a connection of its own";
      service.releaseHeldReplies();
      ASSERT_TRUE(joining->wait());
      EXPECT_TRUE(joining->value.has_value());
    }
    ASSERT_TRUE(outcome->wait());
    ASSERT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
    const auto retries = interceptor->retryCalls();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].error.kind(), HttpError::Kind::transport);
    EXPECT_EQ(retries[0].error.curlCode(), c.code);
    EXPECT_THAT(retries[0].error.debugDescription(), ::testing::HasSubstr(c.says));
    // Once refused, and once more for the retry; the joining request aside.
    const auto requests = service.requests(Operation::ad);
    EXPECT_EQ(requests.size() - first, c.connection == Case::joined ? 3u : 2u);
    EXPECT_TRUE(requests[first].refused);
    session_.reset();
  }
}

TEST_F(HttpSessionHttp2Test, StreamRefusedOnEverySendFailsTheAttemptAfterFiveResends) {
  struct Case {
    const char* name;
    ScriptedReply refusal;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"reset with REFUSED_STREAM", ScriptedReply::refused(),
       "the service left the request unprocessed 6 times; the last time the service refused its stream "
       "(REFUSED_STREAM)"},
      {"left out of a GOAWAY", ScriptedReply::leftOutOfGoaway(),
       "the service left the request unprocessed 6 times; the last time its stream was left out of the service's "
       "GOAWAY (NO_ERROR, last stream 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sandbox().requestCount(Operation::ad);
    const std::size_t retriesBefore = interceptor_->retryCalls().size();
    sandbox().setDefaultReply(Operation::ad, c.refusal);
    const auto outcome = sendAndWait(adRequest());
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
    EXPECT_THAT(outcome->error->debugDescription(), ::testing::HasSubstr(c.says));
    EXPECT_EQ(sandbox().requestCount(Operation::ad) - before, 6u);
    const auto retries = interceptor_->retryCalls();
    ASSERT_EQ(retries.size(), retriesBefore + 1);
    EXPECT_EQ(retries.back().error, *outcome->error);
  }
}

TEST_P(HttpSessionTest, ConnectionsClosedAfterEveryTenRequestsLoseNoRequestAndCostNoRetry) {
  // On HTTP/2 a graceful GOAWAY after the tenth stream: streams the service did not take are sent again on a new
  // connection. On HTTP/1.1 "Connection: close" on the tenth reply.
  sandbox().setStreamsPerConnection(10);
  constexpr int kRequests = 30;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < kRequests; ++i) send(adRequest(), outcomes.emplace_back(std::make_shared<Outcome>()));
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->wait());
    EXPECT_TRUE(outcome->value.has_value()) << outcome->error->debugDescription();
  }
  EXPECT_EQ(sandbox().requestCount(Operation::ad), static_cast<std::size_t>(kRequests));
  EXPECT_GE(sandbox().tlsConnectionCount(), 3u);
  EXPECT_TRUE(interceptor_->retryCalls().empty());
}

TEST_P(HttpSessionTest, ReplyLongerThanTheLimitFailsTheAttemptThroughTheRetryHook) {
  constexpr std::size_t kLimit = 64 * 1024;
  // {"data":"xxx..."}: a decodable body of exactly `size` bytes.
  const auto bodyOf = [](std::size_t size) { return R"({"data":")" + std::string(size - 11, 'x') + R"("})"; };
  struct Case {
    const char* name;
    std::size_t size;
    bool closeDelimited;  // the body's length is not announced, so only counting the bytes read can stop it
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"at the limit", kLimit, false, true},
      {"one byte over, announced", kLimit + 1, false, false},
      {"at the limit, unannounced", kLimit, true, true},
      {"far over, unannounced", 16 * kLimit, true, false},
  };
  auto configuration = this->configuration();
  configuration.maximumResponseBytes = kLimit;
  session_ = makeSession(configuration);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = ScriptedReply::json(200, bodyOf(c.size));
    reply.closeDelimited = c.closeDelimited;
    sandbox().script(Operation::ad, reply);
    const std::size_t retriesBefore = interceptor_->retryCalls().size();
    const auto outcome = sendAndWait(adRequest());
    if (c.accepted) {
      ASSERT_TRUE(outcome->value.has_value());
      EXPECT_EQ(outcome->value->get<std::string>().size(), c.size - 11);
      continue;
    }
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
    EXPECT_EQ(outcome->error->curlCode(), CURLE_FILESIZE_EXCEEDED);
    EXPECT_EQ(outcome->error->httpStatus(), 200);
    EXPECT_EQ(interceptor_->retryCalls().size(), retriesBefore + 1);
  }
}

TEST_P(HttpSessionTest, ReplyThatNoMemoryCanHoldFailsTheAttemptAndTheSessionGoesOn) {
  // Memory runs out on the I/O thread as the reply comes in, inside libcurl's callback: the attempt fails, nothing
  // unwinds through libcurl, and the next request is served.
  constexpr std::size_t kBody = 2 * 1024 * 1024;
  auto configuration = this->configuration();
  configuration.maximumResponseBytes = 2 * kBody;
  session_ = makeSession(configuration);
  sandbox().script(Operation::ad, ScriptedReply::json(200, R"({"data":")" + std::string(kBody, 'x') + R"("})"));
  std::shared_ptr<Outcome> outcome;
  {
    const FailingAllocations failing(kBody / 2, kHttpIoThreadName);
    outcome = sendAndWait(adRequest());
    EXPECT_GT(failing.failures(), 0u);
  }
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
  EXPECT_EQ(outcome->error->curlCode(), CURLE_OUT_OF_MEMORY);
  EXPECT_THAT(outcome->error->debugDescription(), ::testing::HasSubstr("no memory to keep the reply in"));
  EXPECT_TRUE(sendAndWait(adRequest())->value.has_value());
}

TEST_P(HttpSessionTest, SlowReplyTimesOutAtTheAttemptsIdleOrResourceTimeout) {
  struct Case {
    const char* name;
    std::optional<double> adaptedTimeout;
    double resourceTimeout;
  };
  const std::vector<Case> cases = {
      {"idle time-out set by adapt", 0.3, 10.0},
      {"resource time-out of the configuration", std::nullopt, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = this->configuration();
    configuration.timeoutIntervalForResource = c.resourceTimeout;
    auto interceptor = std::make_shared<RecordingInterceptor>(rootQueue_, requestQueue_);
    if (c.adaptedTimeout) interceptor->setTimeout(*c.adaptedTimeout);
    auto session = makeSession(configuration, interceptor);
    // Never answered: only the time-out ends the attempt.
    ScriptedReply unanswered = ScriptedReply::json(200, R"({"data":{}})");
    unanswered.held = true;
    sandbox().script(Operation::ad, unanswered);

    const auto start = std::chrono::steady_clock::now();
    auto outcome = std::make_shared<Outcome>();
    std::move(session->request(sandbox().endpoint(), HttpMethod::post, {{"query", kAdDocument}}))
        .responseDecodable<nlohmann::json>(decodeData, deliveryQueue_,
                                           [outcome](std::optional<nlohmann::json>, std::optional<HttpError> error) {
                                             std::lock_guard lock(outcome->mutex);
                                             outcome->deliveries += 1;
                                             outcome->error = std::move(error);
                                             outcome->delivered.notify_all();
                                           });
    ASSERT_TRUE(outcome->wait());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::timedOut);
    EXPECT_EQ(outcome->error->curlCode(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);  // not the other time-out, of 10 s
    ASSERT_EQ(interceptor->retryCalls().size(), 1u);
    EXPECT_EQ(interceptor->retryCalls()[0].error.kind(), HttpError::Kind::timedOut);
  }
}

/// The manual clock goes in before the fixture's queues start, so that their workers never see the switch.
struct ManualClockFirst {
  ManualClockScope clock;
};
class HttpSessionManualClockTest : public ManualClockFirst, public HttpSessionTest {};
TELVO_OVER_BOTH_HTTP_VERSIONS(HttpSessionManualClockTest);

TEST_P(HttpSessionManualClockTest, RetryWaitsOnTheDispatchClock) {
  interceptor_->scriptDecisions({RetryDecision::retryWithDelay(30.0)});
  sandbox().script(Operation::ad, ScriptedReply::json(200, ""));
  auto outcome = std::make_shared<Outcome>();
  send(adRequest(), outcome);

  ASSERT_TRUE(clock->waitForDeadline(5s));
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 1u);
  clock->advance(29s);
  // Whatever came due runs on the root queue behind what is queued there, and an attempt adapts on the request queue.
  flush(rootQueue_);
  flush(rootQueue_);
  flush(requestQueue_);
  EXPECT_EQ(interceptor_->adaptCalls().size(), 1u);
  EXPECT_EQ(outcome->deliveryCount(), 0);
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 1u);
  clock->advance(1s);
  ASSERT_TRUE(outcome->wait());
  EXPECT_TRUE(outcome->value.has_value());
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 2u);
}

TEST_P(HttpSessionTest, ReplyHandlingWithoutCompletionStillDecodesAndRetries) {
  interceptor_->scriptDecisions({RetryDecision::retryWithDelay(0.0)});
  sandbox().script(Operation::ad, ScriptedReply::json(200, "{}"));
  adRequest().responseDecodable<nlohmann::json>(decodeData, nullptr, nullptr);
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, 2, 5s));
  flush(rootQueue_);
  ASSERT_EQ(interceptor_->retryCalls().size(), 1u);
  EXPECT_EQ(interceptor_->retryCalls()[0].error.kind(), HttpError::Kind::decodingFailed);
}

TEST_P(HttpSessionTest, ConcurrentRequestsShareAFewKeptAliveConnections) {
  constexpr int kRequests = 24;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < kRequests; ++i) {
    outcomes.push_back(std::make_shared<Outcome>());
    send(adRequest(), outcomes.back());
  }
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->wait());
    EXPECT_TRUE(outcome->value.has_value());
  }
  const std::size_t connections = sandbox().tlsConnectionCount();
  EXPECT_GE(connections, 1u);
  EXPECT_LE(connections, overHttp2() ? 1u : 6u);  // HTTP/2 carries them all as streams of one connection

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sendAndWait(adRequest())->value.has_value());
  EXPECT_EQ(sandbox().tlsConnectionCount(), connections);
  EXPECT_EQ(sandbox().requestCount(Operation::ad), static_cast<std::size_t>(kRequests + 5));
}

TEST_P(HttpSessionTest, ARequestLeavesInOneWrite) {
  ASSERT_TRUE(sendAndWait(adRequest())->value.has_value());  // the connection, its handshake and settings
  constexpr std::size_t kRequests = 10;
  const std::size_t before = sandbox().clientRecordCount();
  for (std::size_t i = 0; i < kRequests; ++i) ASSERT_TRUE(sendAndWait(adRequest())->value.has_value());
  // HTTP/2 frames the head and the body apart, and libcurl writes each frame of a request as it makes it.
  EXPECT_EQ(sandbox().clientRecordCount() - before, (overHttp2() ? 2 : 1) * kRequests);
}

TEST_P(HttpSessionTest, IdleIoThreadSleepsUntilWorkArrives) {
  ASSERT_TRUE(sendAndWait(adRequest())->value.has_value());
  ASSERT_GT(voluntarySwitchesOfThreads(kHttpIoThreadName), 0u) << "the I/O thread is found by its name";
  // Its last poll after the exchange may come late on a busy machine; then it sleeps for good.
  ASSERT_TRUE(waitUntilThreadsRest(kHttpIoThreadName, 150ms, 5s));
  const std::uint64_t before = voluntarySwitchesOfThreads(kHttpIoThreadName);
  std::this_thread::sleep_for(1200ms);  // longer than any periodic wake-up worth having
  EXPECT_EQ(voluntarySwitchesOfThreads(kHttpIoThreadName), before);
  EXPECT_TRUE(sendAndWait(adRequest())->value.has_value());  // and work still wakes it
}

TEST_P(HttpSessionTest, IoThreadPollsOftenOnlyWhileARequestWaitsForAConnection) {
  // libcurl 7.88 can end a curl_multi_perform() in which a transfer started or connected with another transfer ready
  // to go on and no timer due for it; only a further curl_multi_perform() moves that one, so the loop makes one at
  // least every 100 ms while a transfer may connect. Where that happens cannot be arranged from outside, so this
  // holds the loop to the remedy, and to sleeping while every request merely awaits its reply.
  constexpr std::size_t kConnections = 6;  // as many as the kit opens to one service
  // Sending a request wakes the thread once, twice where it meets the sender on the loop's lock; no more but polls.
  constexpr std::uint64_t kPolls = 5;
  ScriptedReply held = ScriptedReply::json(200, R"({"data":{}})");
  held.held = true;
  sandbox().setDefaultReply(Operation::ad, held);
  // Sends `count` requests into `outcomes`; returns how many the service has had once they are all in.
  const auto sendHeld = [this](std::size_t count, std::vector<std::shared_ptr<Outcome>>& outcomes) {
    const std::size_t expected = sandbox().requestCount(Operation::ad) + count;
    for (std::size_t i = 0; i < count; ++i) send(adRequest(), outcomes.emplace_back(std::make_shared<Outcome>()));
    return expected;
  };
  std::vector<std::shared_ptr<Outcome>> warmUp;
  std::vector<std::shared_ptr<Outcome>> outcomes;

  // Every connection the case uses is made, and its late traffic (session tickets, settings) read, before anything
  // is counted: a new connection's traffic wakes the thread just as a poll does. Held at once, the requests take six
  // connections over HTTP/1.1; HTTP/2 carries them as streams of one.
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, sendHeld(kConnections, warmUp), 5s));
  // libcurl closes a connection handed back to it while it holds more than four for each transfer it runs: one more
  // request, handed to the loop before the replies come and in flight as they are read, keeps all six open. Over
  // HTTP/1.1 it waits for one of their connections, and takes it.
  const std::size_t keeping = sendHeld(1, outcomes);
  flush(requestQueue_);
  if (overHttp2()) {
    ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, keeping, 5s));
  }
  sandbox().releaseHeldReplies();
  for (const auto& outcome : warmUp) ASSERT_TRUE(outcome->wait() && outcome->value.has_value());
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, keeping, 5s));
  const std::size_t connections = sandbox().tlsConnectionCount();
  ASSERT_EQ(connections, overHttp2() ? 1u : kConnections);

  // A request on every connection: past the poll that follows the sends, the thread sleeps until a reply comes.
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, sendHeld(kConnections - 1, outcomes), 5s));
  EXPECT_TRUE(waitUntilThreadsRest(kHttpIoThreadName, 150ms, 5s));
  const std::uint64_t resting = voluntarySwitchesOfThreads(kHttpIoThreadName);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(voluntarySwitchesOfThreads(kHttpIoThreadName), resting);

  // HTTP/2 would carry one more request as a stream too: only HTTP/1.1 makes one wait for a connection.
  if (!overHttp2()) {
    // With every connection quiet and every reply held, nothing but the loop's own polls wakes the thread once the
    // request has woken it.
    const std::size_t sent = sandbox().requestCount(Operation::ad);
    const std::uint64_t before = voluntarySwitchesOfThreads(kHttpIoThreadName);
    sendHeld(1, outcomes);
    EXPECT_TRUE(waitForWakeUps(kHttpIoThreadName, before, kPolls, 5s));
    EXPECT_EQ(sandbox().requestCount(Operation::ad), sent);
  }
  EXPECT_EQ(sandbox().tlsConnectionCount(), connections);  // no new connection spoke up meanwhile

  // The replies free a connection for the request that waits; its own reply is held in turn.
  sandbox().releaseHeldReplies();
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, warmUp.size() + outcomes.size(), 5s));
  sandbox().releaseHeldReplies();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->wait());
    EXPECT_TRUE(outcome->value.has_value());
  }
}

TEST_P(HttpSessionTest, PeerIsVerifiedAgainstTheTrustedCertificates) {
  auto configuration = this->configuration();
  configuration.trustedCertificatesFile.reset();  // the system store does not know the sandbox's authority
  session_ = makeSession(configuration);
  const auto outcome = sendAndWait(adRequest());
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(outcome->error->kind(), HttpError::Kind::transport);
  EXPECT_EQ(outcome->error->curlCode(), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(sandbox().requests().empty());
}

TEST_P(HttpSessionManualClockTest, DestroyingTheSessionCancelsRequestsInFlightAndWaitingToRetry) {
  interceptor_->scriptDecisions({RetryDecision::retryWithDelay(60.0)});
  ScriptedReply unanswered = ScriptedReply::json(200, R"({"data":{}})");
  unanswered.held = true;
  sandbox().script(Operation::ad, ScriptedReply::json(200, ""));  // first request: fails, then waits to retry
  sandbox().script(Operation::ad, unanswered);                    // second request: in flight for good

  auto waiting = std::make_shared<Outcome>();
  send(adRequest(), waiting);
  ASSERT_TRUE(clock->waitForDeadline(5s));
  auto inFlight = std::make_shared<Outcome>();
  send(adRequest(), inFlight);
  ASSERT_TRUE(sandbox().waitForRequests(Operation::ad, 2, 5s));

  // Neither can end but by the session's end: the reply never comes, and the retry's wait is on the manual clock.
  session_.reset();
  for (const auto& outcome : {waiting, inFlight}) {
    ASSERT_TRUE(outcome->wait(10s));
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->kind(), HttpError::Kind::cancelled);
  }
  clock->advance(60s);
  flush(rootQueue_);
  flush(deliveryQueue_);
  EXPECT_EQ(waiting->deliveryCount(), 1);
  EXPECT_EQ(inFlight->deliveryCount(), 1);
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 2u);
}

TEST_F(HttpSessionOfflineTest, RequestSentAfterItsSessionIsGoneFailsAsCancelled) {
  DataRequest request = adRequest();
  session_.reset();
  const auto outcome = sendAndWait(std::move(request));
  ASSERT_TRUE(outcome->error.has_value());
  EXPECT_EQ(outcome->error->kind(), HttpError::Kind::cancelled);
}

TEST(HttpHeadersTest, AddingANameAgainReplacesItsValueWhateverTheCase) {
  HttpHeaders headers{{"Content-Type", "text/plain"}, {"X-A", "1"}};
  headers.add("content-type", "application/json");
  EXPECT_EQ(headers, (HttpHeaders{{"Content-Type", "application/json"}, {"X-A", "1"}}));
  EXPECT_EQ(headers.value("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(headers.contains("Accept"));
}

TEST(HttpErrorTest, DescriptionsNameTheKindAndKeepTheCodes) {
  const HttpError timedOut(HttpError::Kind::timedOut, CURLE_OPERATION_TIMEDOUT, 0, "nothing for 300 milliseconds");
  EXPECT_EQ(timedOut.localizedDescription(), "The request timed out.");
  EXPECT_EQ(timedOut.debugDescription(),
            "HttpError(kind: timedOut, curlCode: 28 (Timeout was reached), detail: \"nothing for 300 milliseconds\")");
  const HttpError empty(HttpError::Kind::emptyResponse, 0, 204, {});
  EXPECT_EQ(empty.localizedDescription(), "The server replied with status 204 and no data.");
  EXPECT_EQ(empty.debugDescription(), "HttpError(kind: emptyResponse, httpStatus: 204)");
}

}  // namespace
}  // namespace telvo::test
