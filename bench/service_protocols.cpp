// The service client against a service that speaks HTTP/2 (beside HTTP/1.1, by ALPN) and ends, refuses or resets
// streams the way servers do, against local sandbox ad services:
//  (a) refused streams: the service refuses every second ad query with RST_STREAM(REFUSED_STREAM); 100 ad requests
//      at once through the kit. Goal: at least 85 received. Which refusals go again at once and which cost a failed
//      attempt is told in TelvoAds/platform/http/HttpSession.h; the retries ("retrying request in" lines) show how
//      many cost one;
//  (b) connection rotation: the service ends each connection with a graceful GOAWAY after 64 streams, while it lets a
//      client open up to 100 at a time, so the streams beyond the 64th are left out and sent again on a new
//      connection; 300 ad requests at once through the kit. Goal: all received, no retry;
//  (c) the same through the HTTP session alone, with no retries at all: 30 requests at once, a GOAWAY after every
//      10 streams, 50 rounds. Goal: no failure;
//  (d) sends per attempt: a service that reads each request and then fails it in one way, every time; 50 requests
//      one after another through the HTTP session, each retried 3 times at once. Goal: exactly one send per attempt
//      where nothing proves the service left the request unprocessed (a connection closed or reset, a malformed
//      reply under a GOAWAY naming its stream, a GOAWAY with ENHANCE_YOUR_CALM, a stream reset with
//      HTTP_1_1_REQUIRED before or after the reply's HEADERS, after which the attempts go over HTTP/1.1), at most
//      one where a retry may go out on the connection the service is closing and never reach it (a stream reset with
//      PROTOCOL_ERROR, then a close), and 6 where every send is proven unprocessed (refused, or left out of a
//      GOAWAY: 5 sends again);
//  (e) writes per request: 200 ad requests through the kit one after another, then 200 at once; the TLS records of
//      application data the service received, per request. Goal: 1 on HTTP/1.1; on HTTP/2 libcurl writes the
//      HEADERS and DATA frames of a request apart, so 2;
//  (f) services that ask for HTTP/1.1 or change what they speak, and serve HTTP/1.1 well: 30 loads through the HTTP
//      session, 10 at once, each retried 3 times at once. The service answers every HTTP/2 request with a GOAWAY
//      (HTTP_1_1_REQUIRED), or was first met over HTTP/1.1 and then resets every HTTP/2 stream with
//      HTTP_1_1_REQUIRED, or redirects every request with a 307 into another port that does so, or sends a 307's
//      HEADERS and resets the stream with HTTP_1_1_REQUIRED in a later read. Goals: every load received, no service
//      seeing one attempt twice, few connections opened that carried no request. With --only=http1, only these.
//
// A plain program: each figure is one measured scenario with its own set-up, printed beside its goal.

#include "BenchKit.h"

#include <TelvoAds/platform/http/HttpSession.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using telvo::Telvo;
using telvo::bench::BenchKit;
using telvo::bench::format;
using telvo::bench::report;
using telvo::sandbox::HttpVersions;
using telvo::sandbox::Operation;
using telvo::sandbox::SandboxAdService;
using telvo::sandbox::ScriptedReply;
namespace platform = telvo::platform;

constexpr const char* kUnitId = "bench-unit";
const std::string kAd = R"({"data":{"requestAd":{"id":"tx","creative":"<b>ad</b>"}}})";

const char* nameOf(HttpVersions versions) {
  return versions == HttpVersions::http2AndHttp1 ? "HTTP/2" : "HTTP/1.1";
}

// ---------------------------------------------------------------------------------------------------------------
// The kit: ad requests at once.

struct Burst {
  int received = 0;
  int failed = 0;
  std::size_t retryLines = 0;
  std::size_t connections = 0;
  std::size_t sends = 0;
};

Burst adRequestsAtOnce(BenchKit& kit, int count) {
  kit.relaunch();
  auto api = Telvo::instance()->api();
  const std::size_t linesBefore = kit.logLines();
  const std::size_t connectionsBefore = kit.sandbox.tlsConnectionCount();
  const std::size_t sendsBefore = kit.sandbox.requestCount(Operation::ad);
  struct Tally {
    std::mutex mutex;
    std::condition_variable allHeard;
    int received = 0;
    int failed = 0;
  } tally;
  for (int i = 0; i < count; ++i) {
    api->requestAd(kUnitId, [&tally](std::optional<telvo::AdRes> ad, std::optional<telvo::TelvoAPI::Error>) {
      std::lock_guard lock(tally.mutex);
      (ad ? tally.received : tally.failed) += 1;
      tally.allHeard.notify_all();
    });
  }
  std::unique_lock lock(tally.mutex);
  tally.allHeard.wait_for(lock, std::chrono::seconds(120), [&] { return tally.received + tally.failed == count; });
  return {tally.received, tally.failed, kit.logLines() - linesBefore,
          kit.sandbox.tlsConnectionCount() - connectionsBefore, kit.sandbox.requestCount(Operation::ad) - sendsBefore};
}

/// Reports a burst against its goals: at least `leastReceived` requests received, at most `mostRetries` retries.
void reportBurst(const char* what, const Burst& burst, int count, int leastReceived, std::size_t mostRetries) {
  report(what, std::to_string(burst.received) + " of " + std::to_string(count),
         leastReceived == count ? "all" : ">= " + std::to_string(leastReceived), burst.received >= leastReceived);
  report("    retries (\"retrying request in\" lines)", std::to_string(burst.retryLines),
         mostRetries == 0 ? "0" : "<= " + std::to_string(mostRetries), burst.retryLines <= mostRetries);
  std::printf("    %zu sends seen by the service, %zu new connections\n", burst.sends, burst.connections);
}

void measureRefusedStreams() {
  constexpr int kRequests = 100;
  BenchKit kit;
  for (int i = 0; i < 2 * kRequests; ++i) {
    kit.sandbox.script(Operation::ad, i % 2 == 0 ? ScriptedReply::refused() : ScriptedReply::json(200, kAd));
  }
  // A load whose four attempts all meet a refusal on a kept-alive connection fails: about 1 in 16 of them, so 6 of
  // 100 expected, and 15 would be far out. How many retries it takes is up to how libcurl spreads the streams.
  reportBurst("(a) HTTP/2, every second stream refused, 100 at once", adRequestsAtOnce(kit, kRequests), kRequests,
              kRequests - 15, 2 * kRequests);
}

void measureConnectionRotation() {
  constexpr int kRequests = 300;
  BenchKit kit;
  kit.sandbox.setDefaultReply(Operation::ad, ScriptedReply::json(200, kAd));
  kit.sandbox.setStreamsPerConnection(64);
  const Burst burst = adRequestsAtOnce(kit, kRequests);
  reportBurst("(b) HTTP/2, GOAWAY after every 64 streams, 300 at once", burst, kRequests, kRequests, 0);
  std::printf("    %zu streams left out of a GOAWAY and sent again\n", kit.sandbox.unprocessedStreamCount());
}

// ---------------------------------------------------------------------------------------------------------------
// The HTTP session alone.

/// Retries every failed attempt at once, `retries` times.
class ImmediateRetries final : public platform::RequestInterceptor {
 public:
  explicit ImmediateRetries(int retries) : retries_(retries) {}
  void adapt(const platform::HttpRequest& request, platform::HttpSession&,
             std::function<void(platform::AdaptResult)> completion) override {
    adapted_.fetch_add(1);
    completion(request);
  }
  void retry(const platform::HttpRequest&, int retryCount, platform::HttpSession&, const platform::HttpError&,
             std::function<void(platform::RetryDecision)> completion) override {
    attempts_.fetch_add(1);
    completion(retryCount < retries_ ? platform::RetryDecision::retryWithDelay(0.0)
                                     : platform::RetryDecision::doNotRetry());
  }
  /// Failed attempts so far.
  std::size_t failedAttempts() const { return attempts_.load(); }
  /// Attempts begun so far.
  std::size_t attempts() const { return adapted_.load(); }

 private:
  const int retries_;
  std::atomic<std::size_t> attempts_{0};
  std::atomic<std::size_t> adapted_{0};
};

/// A session that reaches `service` at its host's port 443, and at `otherPort` too where one is given.
std::shared_ptr<platform::HttpSession> sessionFor(const SandboxAdService& service,
                                                  std::shared_ptr<platform::RequestInterceptor> interceptor,
                                                  std::optional<std::uint16_t> otherPort = std::nullopt) {
  platform::SessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = 10.0;
  configuration.timeoutIntervalForResource = 10.0;
  configuration.trustedCertificatesFile = service.caFile();
  const auto local = static_cast<std::uint16_t>(service.port());
  configuration.hostOverrides.push_back({service.host(), 443, "127.0.0.1", local});
  if (otherPort) configuration.hostOverrides.push_back({service.host(), *otherPort, "127.0.0.1", local});
  return platform::HttpSession::create(configuration, nullptr, nullptr, nullptr, std::move(interceptor));
}

platform::Decoded<nlohmann::json> decodeData(const std::string& body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("data")) return platform::DecodingFailure{"no data"};
  return platform::Decoded<nlohmann::json>(std::in_place_index<0>, std::move(parsed));
}

/// Sends `count` ad queries at once; the number that failed.
int failuresAtOnce(platform::HttpSession& session, const SandboxAdService& service, int count) {
  std::vector<std::future<bool>> outcomes;
  for (int i = 0; i < count; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    outcomes.push_back(done->get_future());
    std::move(session.request(service.endpoint(), platform::HttpMethod::post, {{"query", "query MyQuery { x }"}}))
        .responseDecodable<nlohmann::json>(decodeData, session.requestQueue(),
                                           [done](std::optional<nlohmann::json> value, std::optional<platform::HttpError>) {
                                             done->set_value(value.has_value());
                                           });
  }
  int failures = 0;
  for (auto& outcome : outcomes) failures += outcome.get() ? 0 : 1;
  return failures;
}

void measureSessionRotation() {
  constexpr int kRounds = 50;
  constexpr int kRequests = 30;
  int failures = 0;
  int roundsWithAFailure = 0;
  for (int round = 0; round < kRounds; ++round) {
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http2AndHttp1);
    service.setStreamsPerConnection(10);
    auto session = sessionFor(service, nullptr);
    const int failed = failuresAtOnce(*session, service, kRequests);
    failures += failed;
    roundsWithAFailure += failed > 0 ? 1 : 0;
  }
  report("(c) session, HTTP/2, GOAWAY every 10 streams: failures", std::to_string(failures) + " of " +
         std::to_string(kRounds * kRequests), "0", failures == 0);
  std::printf("    %d of %d rounds of %d at once had a failure\n", roundsWithAFailure, kRounds, kRequests);
}

void measureSendsPerAttempt() {
  constexpr int kRequests = 50;
  constexpr int kRetries = 3;
  using telvo::sandbox::GoawayLastStream;
  using telvo::sandbox::Http2Error;
  struct Case {
    const char* name;
    HttpVersions versions;
    ScriptedReply reply;
    double sendsPerAttempt;
    bool atMost = false;
  };
  const Case cases[] = {
      {"HTTP/1.1, connection closed", HttpVersions::http1Only, ScriptedReply::dropped(), 1},
      {"HTTP/1.1, connection reset", HttpVersions::http1Only, ScriptedReply::reset(), 1},
      {"HTTP/2, connection closed", HttpVersions::http2AndHttp1, ScriptedReply::dropped(), 1},
      {"HTTP/2, connection reset", HttpVersions::http2AndHttp1, ScriptedReply::reset(), 1},
      {"HTTP/2, malformed reply under a GOAWAY naming its stream", HttpVersions::http2AndHttp1,
       ScriptedReply::malformedUnderGoaway(), 1},
      {"HTTP/2, GOAWAY(ENHANCE_YOUR_CALM, last stream 0), close", HttpVersions::http2AndHttp1,
       ScriptedReply::goawayThenDrop(Http2Error::enhanceYourCalm, GoawayLastStream::none), 1},
      {"HTTP/2, RST_STREAM(HTTP_1_1_REQUIRED) before any reply", HttpVersions::http2AndHttp1,
       ScriptedReply::resetStream(Http2Error::http11Required), 1},
      {"HTTP/2, RST_STREAM(HTTP_1_1_REQUIRED) after the reply's HEADERS", HttpVersions::http2AndHttp1,
       ScriptedReply::resetStreamAfterHeaders(Http2Error::http11Required, 200, kAd, 0), 1},
      {"HTTP/2, RST_STREAM(PROTOCOL_ERROR), close", HttpVersions::http2AndHttp1,
       ScriptedReply::resetStreamThenDrop(Http2Error::protocolError), 1, true},
      {"HTTP/2, refused every time", HttpVersions::http2AndHttp1, ScriptedReply::refused(), 6},
      {"HTTP/2, left out of a GOAWAY every time", HttpVersions::http2AndHttp1, ScriptedReply::leftOutOfGoaway(), 6},
  };
  for (const Case& c : cases) {
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, c.versions);
    service.setDefaultReply(Operation::ad, c.reply);
    auto interceptor = std::make_shared<ImmediateRetries>(kRetries);
    auto session = sessionFor(service, interceptor);
    int failures = 0;
    for (int i = 0; i < kRequests; ++i) failures += failuresAtOnce(*session, service, 1);
    const double attempts = static_cast<double>(interceptor->failedAttempts());
    const double sendsPerAttempt = static_cast<double>(service.requestCount(Operation::ad)) / attempts;
    const bool met = (c.atMost ? sendsPerAttempt <= c.sendsPerAttempt : sendsPerAttempt == c.sendsPerAttempt) &&
                     attempts == kRequests * (kRetries + 1) && failures == kRequests;
    const std::string what = std::string("(d) sends per attempt, ") + c.name;
    report(what.c_str(), format("%.2f", sendsPerAttempt),
           (c.atMost ? "<= " : "") + format("%.2f", c.sendsPerAttempt), met);
  }
}

void measureServicesThatAskForHttp1() {
  constexpr int kRounds = 3;
  constexpr int kAtOnce = 10;
  constexpr int kRetries = 3;
  using telvo::sandbox::GoawayLastStream;
  using telvo::sandbox::Http2Error;
  using telvo::sandbox::HttpVersion;
  const std::string host = TELVO_SERVICE_HOST_FOR_SANDBOX;
  const std::string target = host + ":8443";
  const ScriptedReply http1Required = ScriptedReply::resetStream(Http2Error::http11Required);
  ScriptedReply moved = ScriptedReply::json(307, "");
  moved.headers = {{"Location", "https://" + target + "/graphql"}};
  ScriptedReply movedThenReset = ScriptedReply::resetStreamAfterHeaders(Http2Error::http11Required, 307, "", 0);
  movedThenReset.headers = {{"Location", "https://" + host + "/graphql?moved"}};
  struct Case {
    const char* name;
    bool firstMetOverHttp1;
    std::function<void(SandboxAdService&)> speak;
  };
  const Case cases[] = {
      {"a. GOAWAY(HTTP_1_1_REQUIRED) on HTTP/2", false,
       [](SandboxAdService& service) {
         service.answerAlways({.version = HttpVersion::http2},
                              ScriptedReply::goawayThenDrop(Http2Error::http11Required, GoawayLastStream::none));
       }},
      {"b. met over HTTP/1.1, then HTTP/2 resets with it", true,
       [&](SandboxAdService& service) { service.answerAlways({.version = HttpVersion::http2}, http1Required); }},
      {"c. 307 into a service that resets with it", false,
       [&](SandboxAdService& service) {
         service.answerAlways({.authority = host}, moved);
         service.answerAlways({.authority = target, .version = HttpVersion::http2}, http1Required);
       }},
      {"2. 307's HEADERS, then the reset in a later read", false,
       [&](SandboxAdService& service) { service.answerAlways({.version = HttpVersion::http2}, movedThenReset); }},
  };
  for (const Case& c : cases) {
    SandboxAdService service(host, HttpVersions::http2AndHttp1);
    auto interceptor = std::make_shared<ImmediateRetries>(kRetries);
    auto session = sessionFor(service, interceptor, 8443);
    if (c.firstMetOverHttp1) {
      service.setVersions(HttpVersions::http1Only);
      service.setStreamsPerConnection(1);
      failuresAtOnce(*session, service, 1);
      service.setStreamsPerConnection(0);
      service.setVersions(HttpVersions::http2AndHttp1);
    }
    c.speak(service);
    const std::size_t attemptsBefore = interceptor->attempts();
    const std::size_t requestsBefore = service.requests().size();
    const std::size_t idleBefore = service.connectionsWithoutRequestCount();
    int received = 0;
    for (int round = 0; round < kRounds; ++round) received += kAtOnce - failuresAtOnce(*session, service, kAtOnce);
    const auto requests = service.requests();
    std::map<std::string, std::size_t> sendsTo;
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) sendsTo[requests[i].authority] += 1;
    const double loads = kRounds * kAtOnce;
    const double attempts = static_cast<double>(interceptor->attempts() - attemptsBefore);
    double mostSendsPerAttempt = 0;
    std::string sends;
    for (const auto& [authority, count] : sendsTo) {
      mostSendsPerAttempt = std::max(mostSendsPerAttempt, static_cast<double>(count) / attempts);
      sends += (sends.empty() ? "" : ", ") + format("%.2f", static_cast<double>(count) / loads) + " to " + authority;
    }
    const std::size_t idle = service.connectionsWithoutRequestCount() - idleBefore;
    const std::string what = std::string("(f) ") + c.name;
    report(what.c_str(), std::to_string(received) + " of " + format("%.0f", loads), "all", received == loads);
    report("    sends per attempt, to the service most sent to", format("%.2f", mostSendsPerAttempt), "<= 1.00",
           mostSendsPerAttempt <= 1.0);
    report("    connections that carried no request", std::to_string(idle), "<= 5", idle <= 5);
    std::printf("    %.2f attempts per load; sends per load: %s\n", attempts / loads, sends.c_str());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Writes per request, through the kit.

void measureWritesPerRequest() {
  constexpr int kRequests = 200;
  for (const HttpVersions versions : {HttpVersions::http1Only, HttpVersions::http2AndHttp1}) {
    BenchKit kit(versions);
    kit.relaunch();
    auto api = Telvo::instance()->api();
    {  // the connection, its handshake and (HTTP/2) its settings, and the remote configuration start-up asks for
      std::promise<void> warm;
      api->requestAd(kUnitId, [&warm](auto, auto) { warm.set_value(); });
      warm.get_future().wait();
    }
    std::size_t before = kit.sandbox.clientRecordCount();
    for (int i = 0; i < kRequests; ++i) {
      std::promise<void> done;
      api->requestAd(kUnitId, [&done](auto, auto) { done.set_value(); });
      done.get_future().wait();
    }
    const double sequential = static_cast<double>(kit.sandbox.clientRecordCount() - before) / kRequests;
    before = kit.sandbox.clientRecordCount();
    const Burst burst = adRequestsAtOnce(kit, kRequests);
    const double atOnce = static_cast<double>(kit.sandbox.clientRecordCount() - before) / kRequests;
    const double goal = versions == HttpVersions::http2AndHttp1 ? 2.0 : 1.0;
    const std::string what = std::string("(e) writes per request, ") + nameOf(versions) + ", one after another";
    report(what.c_str(), format("%.2f", sequential), format("%.0f", goal), sequential <= goal);
    // At once, each new HTTP/2 connection adds its own settings and window updates.
    const std::string whatAtOnce = std::string("(e) writes per request, ") + nameOf(versions) + ", 200 at once";
    report(whatAtOnce.c_str(), format("%.2f", atOnce), format("about %.0f", goal),
           atOnce <= goal * 1.05 && burst.received == kRequests);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--only=http1") {
    measureServicesThatAskForHttp1();
    return 0;
  }
  measureRefusedStreams();
  measureConnectionRotation();
  measureSessionRotation();
  measureSendsPerAttempt();
  measureWritesPerRequest();
  measureServicesThatAskForHttp1();
  return 0;
}
