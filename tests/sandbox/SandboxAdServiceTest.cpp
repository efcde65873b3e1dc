/*
 * Exercises the sandbox ad service end to end through raw libcurl: default, scripted and standing
 * replies, recorded requests, TLS trust, HTTP/1.1 and HTTP/2 negotiation, stream resets, GOAWAY
 * frames, per-connection stream limits, connection counting and shutdown. RawClient reuses one
 * easy handle so consecutive posts share a kept-alive connection, while Multiplexed puts several
 * easy handles on one multi handle so that, over HTTP/2, transfers can run as streams of one
 * connection. Both go through configure(), which routes the production host name to the local port
 * with CURLOPT_CONNECT_TO and verifies the sandbox's certificate authority. Replies gather body,
 * header fields, status lines and libcurl's debug text, so tests can assert on what libcurl
 * reports as well as on the outcome.
 */
#include <support/SandboxFixture.h>

#include <sandbox/LowerCased.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <poll.h>

namespace telvo::test {
namespace {

using sandbox::HttpVersion;
using sandbox::HttpVersions;
using sandbox::Operation;
using sandbox::RecordedRequest;
using sandbox::SandboxAdService;
using sandbox::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::Pair;

// The deleters let std::unique_ptr own libcurl handles and header lists, freeing each with its
// matching libcurl call when a test ends, including early returns from a failed ASSERT.
struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer produced; status stays 0 when no reply came, which the drop, reset and GOAWAY
// tests check.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  /// CURLINFO_HTTP_VERSION: CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0 (0 when nothing came back).
  long version = 0;
  /// The final reply's header fields, names lower-cased.
  std::multimap<std::string, std::string> headers;
  /// The status line of every reply that came, in order, without its line end ("HTTP/2 200").
  std::vector<std::string> statusLines;
  /// libcurl's own notes on the transfer (CURLINFO_TEXT): what it made of the frames it read, and its error message.
  std::string notes;
};

// The GraphQL request body: the document under "query", serialized by nlohmann so that quotes and
// newlines inside it are escaped.
std::string bodyOf(const std::string& document) { return nlohmann::json{{"query", document}}.dump(); }

// The remote-config document has leading spaces and an empty selection set; the test expecting
// Operation::remoteConfig for it shows the service still classifies it by its field.
const std::string kRemoteConfigDocument = "    query GetRemoteConfig {\n      getRemoteConfig(input: {}) {\n  }\n}";
const std::string kAdDocument = "query MyQuery {\n  requestAd(input: {unitId: \"u\"}) {\n    id\n  }\n}";
const std::string kMetricDocument = "mutation TelvoMutaion {\n  invoke(input: {key: \"AD_IMPR\"}) {\n    message\n  }\n}";

// CURLOPT_WRITEFUNCTION callback: appends each chunk and returns its full byte count, since any
// other return makes libcurl abort the transfer with a write error.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// CURLOPT_HEADERFUNCTION callback, called once per head line, including each status line and the
// blank line that ends a head.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  Reply& reply = *static_cast<Reply*>(target);
  auto& headers = reply.headers;
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // Trailing spaces and CR/LF are trimmed: "HTTP/2 200 \r\n" becomes "HTTP/2 200".
    reply.statusLines.push_back(line.substr(0, line.find_last_not_of(" \r\n") + 1));
    headers.clear();  // a new reply begins (after a 100 Continue, say): keep only the final one's fields
    return size * count;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as the blank line ending the head, carry no field and are skipped.
  if (colon == std::string::npos) return size * count;
  const std::string name = sandbox::lowerCased(line.substr(0, colon));
  // Spaces after the colon are skipped; for an empty value such as "x-empty:\r\n", first lands on
  // the CR at 8 while last is the colon at 7, so first > last and the value is stored empty.
  const auto first = line.find_first_not_of(' ', colon + 1);
  const auto last = line.find_last_not_of("\r\n");
  headers.emplace(name, first == std::string::npos || first > last ? "" : line.substr(first, last - first + 1));
  return size * count;
}

// CURLOPT_DEBUGFUNCTION callback that keeps only informational text; header and data traffic reach
// it under other info types and are dropped, and libcurl requires it to return 0.
int collectNotes(CURL*, curl_infotype type, char* data, std::size_t size, void* notes) {
  if (type == CURLINFO_TEXT) static_cast<std::string*>(notes)->append(data, size);
  return 0;
}

/// The port of a second service on the sandbox's host, which routesTo() leads to the sandbox as well.
constexpr int kOtherPort = 8443;

/// "https://<host>:8443/graphql": the sandbox reached as a second service of its host.
std::string otherPortEndpoint(const SandboxAdService& service) {
  return "https://" + service.host() + ":" + std::to_string(kOtherPort) + "/graphql";
}

/// The CURLOPT_CONNECT_TO entries that lead the sandbox's host to it, at port 443 and at kOtherPort.
Slist routesTo(const SandboxAdService& service) {
  // Each entry reads HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT; the first comes from the service,
  // and the second maps the host at 8443 to the same local port, so both URLs reach one listener
  // and differ only in their authority.
  Slist routes(curl_slist_append(nullptr, service.connectTo().c_str()));
  const std::string other =
      service.host() + ":" + std::to_string(kOtherPort) + ":127.0.0.1:" + std::to_string(service.port());
  // release() lets curl_slist_append extend the list and return its head, which the new Slist then
  // owns alone.
  return Slist(curl_slist_append(routes.release(), other.c_str()));
}

/// One POST to the sandbox, under the production host name, with peer and host verification on.
struct PostOptions {
  std::string url;
  std::string body;
  std::vector<std::string> headers{};
  /// CURLOPT_HTTP_VERSION: CURL_HTTP_VERSION_2TLS (curl's default) offers h2 and http/1.1 by ALPN; where libcurl
  /// speaks no HTTP/2, which it refuses, HTTP/1.1 by default.
  long httpVersion = libcurlSpeaksHttp2() ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
  // When false, CURLOPT_SSL_ENABLE_ALPN is turned off, so the handshake offers no protocol and
  // only HTTP/1.1 can be spoken, as the ALPN test expects.
  bool alpn = true;
};

/// Sets `easy` up for `options`, writing into `reply`; `connectTo` and `headerList` must outlive the transfer.
void configure(CURL* easy, const PostOptions& options, const curl_slist* connectTo, const std::string& caFile,
               Slist& headerList, Reply& reply) {
  // Any list from an earlier call is freed first; libcurl keeps the list's pointer rather than a
  // copy, so the caller must keep headerList alive until the transfer ends.
  headerList.reset();
  for (const std::string& header : options.headers) {
    headerList.reset(curl_slist_append(headerList.release(), header.c_str()));
  }
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str()), CURLE_OK);
  // With peer verification, VERIFYHOST 2 requires the certificate to name the URL's host, which is
  // what makes the other.example case fail.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, options.alpn ? 1L : 0L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, options.httpVersion), CURLE_OK);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers run
  // on a thread of their own, as in the shutdown test.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  // A 10 s cap bounds every transfer, so a service that never answers fails a test instead of
  // stalling it.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);
  // The size is set before COPYPOSTFIELDS so that libcurl copies exactly that many bytes; set
  // afterwards, libcurl would measure the body with strlen.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size())), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, options.body.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collectHeader), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply), CURLE_OK);
  // VERBOSE is needed for the debug callback to receive anything; the notes it fills are what the
  // HTTP/2 tests match against.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &collectNotes), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &reply.notes), CURLE_OK);
}

// Reads the status and the negotiated HTTP version after a transfer; libcurl reports 0 for both
// when nothing came back.
void readInfo(CURL* easy, Reply& reply) {
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &reply.version), CURLE_OK);
}

/// Raw libcurl client of the sandbox on one easy handle (so one connection, kept alive between posts).
class RawClient {
 public:
  explicit RawClient(const SandboxAdService& service, const std::string& caFile = {})
      : easy_(curl_easy_init()), connectTo_(routesTo(service)), caFile_(caFile.empty() ? service.caFile() : caFile) {}

  Reply post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {}) {
    return post({url, body, headers});
  }

  Reply post(const PostOptions& options) {
    Reply reply;
    // headerList lives on this frame, so it outlives curl_easy_perform; the HTTPHEADER option is
    // cleared before it is freed so the handle never points at a freed list between posts.
    Slist headerList;
    configure(easy_.get(), options, connectTo_.get(), caFile_, headerList, reply);
    reply.code = curl_easy_perform(easy_.get());
    readInfo(easy_.get(), reply);
    EXPECT_EQ(curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, nullptr), CURLE_OK);
    return reply;
  }

  /// Waits up to `timeout` for the service to close the connection the last post left open; true when it did, or
  /// when libcurl closed it already.
  bool connectionClosed(std::chrono::milliseconds timeout) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    // CURLINFO_ACTIVESOCKET yields the connection kept from the last transfer; CURL_SOCKET_BAD
    // means libcurl has none open.
    if (curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
      return true;
    }
    // POLLRDHUP fires when the peer shuts down its side; poll returns 0 on timeout, so a
    // connection still open gives false after the full wait.
    pollfd hangUp{socket, POLLRDHUP, 0};
    return ::poll(&hangUp, 1, static_cast<int>(timeout.count())) > 0;
  }

 private:
  Easy easy_;
  Slist connectTo_;
  std::string caFile_;
};

/// The replies of transfers made together, in the order they were given, and the order in which they ended.
struct Together {
  std::vector<Reply> replies;
  std::vector<std::size_t> finished;
};

/// POSTs made all at once on one multi handle that multiplexes: each transfer waits for a connection that can take
/// it as one more HTTP/2 stream (CURLOPT_PIPEWAIT), so they share connections as far as the service lets them. Needs
/// the service only while it is made, so the transfers may outlive it.
class Multiplexed {
 public:
  // Each transfer gets its own header list and reply slot, sized before configure() stores
  // pointers into them, and neither vector grows afterwards, so those pointers stay valid; the
  // routing list and CA path are copied into members, so the service is used only here.
  Multiplexed(const SandboxAdService& service, const std::vector<std::string>& bodies)
      : connectTo_(curl_slist_append(nullptr, service.connectTo().c_str())),
        caFile_(service.caFile()),
        headerLists_(bodies.size()),
        multi_(curl_multi_init()) {
    together_.replies.resize(bodies.size());
    // CURLPIPE_MULTIPLEX allows the multi handle to run several transfers as streams of one HTTP/2
    // connection.
    EXPECT_EQ(curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX), CURLM_OK);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      CURL* easy = easies_.emplace_back(curl_easy_init()).get();
      configure(easy, {.url = service.endpoint(), .body = bodies[i]}, connectTo_.get(), caFile_, headerLists_[i],
                together_.replies[i]);
      // PIPEWAIT makes a transfer wait for a connection that may multiplex instead of opening its
      // own right away, so transfers added together share one connection where HTTP/2 is spoken.
      EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L), CURLE_OK);
      EXPECT_EQ(curl_multi_add_handle(multi_.get(), easy), CURLM_OK);
    }
  }
  Multiplexed(const Multiplexed&) = delete;
  Multiplexed& operator=(const Multiplexed&) = delete;
  ~Multiplexed() {
    // libcurl expects easy handles detached before the multi handle is cleaned up, and multi_,
    // declared last, is destroyed first.
    for (const Easy& easy : easies_) curl_multi_remove_handle(multi_.get(), easy.get());
  }

  /// Drives the transfers until `done()` holds or all have ended; false when they ended first.
  template <typename Done>
  bool driveUntil(Done done) {
    // running starts at 1 so the first round always performs; done() is checked before each round,
    // and a done() that turns true in the last round still returns true rather than false.
    for (int running = 1; !done();) {
      if (running == 0) return false;
      EXPECT_EQ(curl_multi_perform(multi_.get(), &running), CURLM_OK);
      collectFinished();
      if (running > 0) {
        // curl_multi_poll waits at most 100 ms, so conditions made true by the service's threads,
        // such as a request count, are rechecked at least that often.
        EXPECT_EQ(curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr), CURLM_OK);
      }
    }
    return true;
  }

  /// What has come back so far.
  const Together& progress() const { return together_; }

  /// Drives every transfer to its end.
  Together finish() {
    // The result of driveUntil is not needed: it stops either once every transfer is reported or
    // once none is running, and the copy returned holds whatever came back.
    driveUntil([this] { return together_.finished.size() == easies_.size(); });
    return together_;
  }

 private:
  void collectFinished() {
    int queued = 0;
    // Drains libcurl's message queue; each done transfer is mapped back to its index by its easy
    // handle pointer, so replies keep the order given while finished records the order of
    // completion.
    while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto at = std::find_if(easies_.begin(), easies_.end(),
                                   [&](const Easy& easy) { return easy.get() == message->easy_handle; });
      const auto index = static_cast<std::size_t>(at - easies_.begin());
      together_.replies[index].code = message->data.result;
      readInfo(message->easy_handle, together_.replies[index]);
      together_.finished.push_back(index);
    }
  }

  // Members are destroyed in reverse order, so multi_ and easies_ go before together_ and
  // headerLists_, whose addresses the handles' options hold.
  Slist connectTo_;
  std::string caFile_;
  std::vector<Slist> headerLists_;
  Together together_;
  std::vector<Easy> easies_;
  Multi multi_;
};

/// POSTs `bodies` to `service` all at once, multiplexed (see Multiplexed), and waits for every reply.
Together postTogether(const SandboxAdService& service, const std::vector<std::string>& bodies) {
  // The temporary Multiplexed lives until finish() has returned its copy of the results.
  return Multiplexed(service, bodies).finish();
}

/// The service over HTTP/1.1; the HTTP/2 cases below make services of their own.
class SandboxAdServiceTest : public SandboxFixture {
 protected:
  // The base fixture gets http1Only, so client_ here always speaks HTTP/1.1.
  SandboxAdServiceTest() : SandboxFixture(HttpVersions::http1Only) {}

  Reply post(const std::string& document) { return client_.post(sandbox().endpoint(), bodyOf(document)); }

  // Built after the base fixture, so sandbox() already exists; one client per test means its posts
  // share a connection.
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
    // Only the unknown operation is answered with 400; the others get 200.
    EXPECT_EQ(reply.status, c.operation == Operation::unknown ? 400 : 200);
    EXPECT_EQ(reply.body, c.body);
    // A count of 1 after each post shows the operations are counted apart from one another.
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
  // The creative and action are fixed, while the id is non-empty and differs between two default
  // replies.
  EXPECT_NE(firstAd.at("id"), secondAd.at("id"));
}

TEST_F(SandboxAdServiceTest, ScriptedRepliesAreConsumedInOrderThenTheDefaultReturns) {
  sandbox().script(Operation::metric, ScriptedReply::json(500, R"({"first":1})"));
  sandbox().script(Operation::metric, ScriptedReply{204, "", "application/json", {}, false});
  ScriptedReply html{200, "<html></html>", "text/html", {}, false};
  sandbox().script(Operation::metric, html);
  // Each operation has its own queue: three metric replies here, and an ad reply that the metric
  // posts leave untouched.
  sandbox().script(Operation::ad, ScriptedReply::json(200, R"({"ad":1})"));

  const Reply first = post(kMetricDocument);
  const Reply second = post(kMetricDocument);
  const Reply third = post(kMetricDocument);
  // The fourth metric post finds its queue empty and gets the default reply.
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
  // Unlike script(), a replaced default is not consumed, so both posts get 503.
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
  // Elapsed time includes the 200 ms delay plus the transfer itself, so only a lower bound is
  // checked.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(SandboxAdServiceTest, DroppedConnectionIsACurlErrorWithoutAReply) {
  sandbox().script(Operation::ad, ScriptedReply::dropped());
  const Reply reply = post(kAdDocument);
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "");
  // The request is counted even though no reply went back.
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
  // query is the document taken out of the JSON body, equal to kAdDocument character for
  // character.
  EXPECT_EQ(record.query, kAdDocument);
  EXPECT_EQ(record.operation, Operation::ad);
  // Fields are listed sorted by lower-cased name, with values exactly as sent; over HTTP/1.1 host
  // is among them, unlike in the HTTP/2 record below.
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
  // The path is recorded as sent, yet a path other than /graphql counts toward no operation.
  EXPECT_EQ(records[0].path, "/other");
  EXPECT_EQ(sandbox().requestCount(Operation::ad), 0u);
}

TEST_F(SandboxAdServiceTest, BodyWithoutAQueryIsAnUnknownOperation) {
  const Reply reply = client_.post(sandbox().endpoint(), "not json");
  // A body that is not JSON still gets a reply, 400, and is counted as unknown.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(sandbox().requestCount(Operation::unknown), 1u);
}

TEST_F(SandboxAdServiceTest, ReusedEasyHandleKeepsOneTlsConnection) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post(kMetricDocument).code, CURLE_OK);
  EXPECT_EQ(sandbox().requestCount(Operation::metric), 5u);
  // Five posts on one easy handle reuse the kept-alive connection, so there is only one TLS
  // handshake.
  EXPECT_EQ(sandbox().tlsConnectionCount(), 1u);
}

TEST_F(SandboxAdServiceTest, WaitForRequestsReturnsOnceTheyArriveAndTimesOutOtherwise) {
  EXPECT_FALSE(sandbox().waitForRequests(Operation::ad, 1, std::chrono::milliseconds(20)));
  post(kAdDocument);
  // A zero timeout returns at once, true because the request has already arrived.
  EXPECT_TRUE(sandbox().waitForRequests(Operation::ad, 1, std::chrono::milliseconds(0)));
  // The count is a minimum to reach: asking for 2 after one request times out.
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
  // The handshake is refused before any request is sent.
  EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_PEER_FAILED_VERIFICATION);

  // Another sandbox's authority does not vouch for this one.
  sandbox::SandboxAdService other;
  RawClient untrusting(sandbox(), other.caFile());
  EXPECT_EQ(untrusting.post(sandbox().endpoint(), bodyOf(kAdDocument)).code, CURLE_PEER_FAILED_VERIFICATION);
  // Neither failed handshake reached the service as a request.
  EXPECT_EQ(sandbox().requests().size(), 0u);
}

TEST_F(SandboxAdServiceTest, CountsEachWriteOfAClientAsOneRecord) {
  // curl writes a request with a small body in one go: head and body.
  post(kAdDocument);
  EXPECT_EQ(sandbox().clientRecordCount(), 1u);
  post(kAdDocument);
  EXPECT_EQ(sandbox().clientRecordCount(), 2u);
}

// Over HTTP/1.1 a refusal has no stream to name, so the client sees a closed connection while the
// record still marks the request refused.
TEST_F(SandboxAdServiceTest, RefusalOverHttp1ClosesTheConnectionWithoutAReply) {
  sandbox().script(Operation::ad, ScriptedReply::refused());
  const Reply reply = post(kAdDocument);
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 0);
  const auto records = sandbox().requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, HttpVersion::http1_1);
  EXPECT_TRUE(records[0].refused);
}

TEST(SandboxAdServiceOverHttp1, StreamResetsCloseTheConnectionAndGoawaysAreNotSent) {
  using sandbox::GoawayLastStream;
  using sandbox::Http2Error;
  // Each case builds a fresh HTTP/1.1-only service and client, so counts start at zero: resets
  // turn into a closed connection and a second TLS connection, while a reply scripted with a
  // GOAWAY is answered as usual on a connection kept open.
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool answered;
  };
  ScriptedReply underGoaway = ScriptedReply::json(200, R"({"ok":1})");
  underGoaway.goaway = sandbox::ScriptedGoaway{Http2Error::enhanceYourCalm, GoawayLastStream::none};
  const Case cases[] = {
      {"stream reset", ScriptedReply::resetStream(Http2Error::protocolError), false},
      {"stream reset, then drop", ScriptedReply::resetStreamThenDrop(Http2Error::protocolError), false},
      {"HTTP_1_1_REQUIRED", ScriptedReply::resetStream(Http2Error::http11Required), false},
      {"GOAWAY, then drop", ScriptedReply::goawayThenDrop(Http2Error::enhanceYourCalm, GoawayLastStream::none), false},
      {"a reply under GOAWAY", underGoaway, true},
      {"a connection field under GOAWAY", ScriptedReply::malformedUnderGoaway(R"({"ok":2})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http1Only);
    RawClient client(service);
    service.script(Operation::ad, c.reply);

    const Reply first = client.post(service.endpoint(), bodyOf(kAdDocument));
    EXPECT_EQ(first.code == CURLE_OK, c.answered) << first.notes;
    if (c.answered) {
      EXPECT_EQ(first.status, c.reply.status);
      EXPECT_EQ(first.body, c.reply.body);
      for (const auto& [name, value] : c.reply.headers) {
        // Names are looked up lower-cased because collectHeader stores them that way.
        EXPECT_EQ(first.headers.find(sandbox::lowerCased(name))->second, value);
      }
    } else {
      EXPECT_EQ(first.status, 0);
    }
    // Kept alive when answered: nothing of a GOAWAY went out.
    EXPECT_EQ(client.post(service.endpoint(), bodyOf(kAdDocument)).code, CURLE_OK);
    EXPECT_EQ(service.tlsConnectionCount(), c.answered ? 1u : 2u);
    EXPECT_EQ(service.requestCount(Operation::ad), 2u);
  }
}

TEST(SandboxAdServiceAlpn, ServesHttp2OnlyWhenBothSidesOfferIt) {
  TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2();
  struct Case {
    const char* name;
    HttpVersions server;
    long asked;
    bool alpn;
    long expected;
  };
  // Only when the client offers h2 by ALPN and the server offers it too is HTTP/2 spoken; every
  // other row falls back to HTTP/1.1.
  const Case cases[] = {
      {"both offer h2", HttpVersions::http2AndHttp1, CURL_HTTP_VERSION_2TLS, true, CURL_HTTP_VERSION_2_0},
      {"client asks for HTTP/1.1", HttpVersions::http2AndHttp1, CURL_HTTP_VERSION_1_1, true, CURL_HTTP_VERSION_1_1},
      {"client offers no ALPN", HttpVersions::http2AndHttp1, CURL_HTTP_VERSION_2TLS, false, CURL_HTTP_VERSION_1_1},
      {"server offers HTTP/1.1 only", HttpVersions::http1Only, CURL_HTTP_VERSION_2TLS, true, CURL_HTTP_VERSION_1_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, c.server);
    RawClient client(service);
    // The braces follow PostOptions' member order: url, body, headers, httpVersion, alpn.
    const Reply reply = client.post({service.endpoint(), bodyOf(kMetricDocument), {}, c.asked, c.alpn});
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.version, c.expected);
    const auto records = service.requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].version,
              c.expected == CURL_HTTP_VERSION_2_0 ? HttpVersion::http2 : HttpVersion::http1_1);
    // In both protocols the recorded authority equals host(), with no port.
    EXPECT_EQ(records[0].authority, service.host());
    EXPECT_EQ(service.tlsConnectionCount(), 1u);
  }
}

/// A sandbox offering HTTP/2 beside HTTP/1.1, and a raw client that asks for HTTP/2.
class SandboxHttp2Test : public SandboxHttp2Fixture {
 protected:
  Reply post(const std::string& document) { return client_.post(sandbox().endpoint(), bodyOf(document)); }

  // The fixture's service offers h2, and the client's default PostOptions ask for it where libcurl
  // can.
  RawClient client_{sandbox()};
};

TEST_F(SandboxHttp2Test, RecordsPseudoHeadersApartFromTheHeaderFields) {
  const std::string body = bodyOf(kAdDocument);
  const Reply reply =
      client_.post(sandbox().endpoint() + "?v=1", body,
                   {"X-Ios-Bundle-Identifier: com.example.host", "Content-Type: application/json", "X-Empty;",
                    "Authorization: a%20b+c/="});
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);

  // The query string "?v=1" does not reach record.path, and method, path and authority are stored
  // apart, so no host field appears among the headers.
  const std::vector<RecordedRequest> records = sandbox().requests();
  ASSERT_EQ(records.size(), 1u);
  const RecordedRequest& record = records[0];
  EXPECT_EQ(record.version, HttpVersion::http2);
  EXPECT_EQ(record.method, "POST");
  EXPECT_EQ(record.path, "/graphql");
  EXPECT_EQ(record.authority, sandbox().host());
  EXPECT_EQ(record.body, body);
  EXPECT_EQ(record.operation, Operation::ad);
  EXPECT_THAT(record.headers,
              ElementsAre(Pair("accept", "*/*"), Pair("authorization", "a%20b+c/="),
                          Pair("content-length", std::to_string(body.size())), Pair("content-type", "application/json"),
                          Pair("x-empty", ""), Pair("x-ios-bundle-identifier", "com.example.host")));
}

TEST_F(SandboxHttp2Test, ReceivesARequestBodyLargerThanTheFlowControlWindows) {
  // 1 MiB: many DATA frames, past the default 64 KiB stream and connection windows.
  const std::string body = bodyOf(kAdDocument + std::string(1024 * 1024, ' '));
  ASSERT_EQ(client_.post(sandbox().endpoint(), body).code, CURLE_OK);
  const auto records = sandbox().requests(Operation::ad);
  ASSERT_EQ(records.size(), 1u);
  // EXPECT_TRUE on == keeps gtest from printing a megabyte on failure; only the sizes are
  // streamed.
  EXPECT_TRUE(records[0].body == body) << records[0].body.size() << " bytes instead of " << body.size();
}

TEST_F(SandboxHttp2Test, SendsScriptedRepliesWithExactlyTheirHeaderFields) {
  using Headers = std::multimap<std::string, std::string>;
  struct Case {
    const char* name;
    ScriptedReply reply;
    Headers headers;
  };
  // A body one byte past 4 MiB needs many DATA frames in the reply direction.
  const std::string large(4 * 1024 * 1024 + 1, 'x');
  ScriptedReply withFields = ScriptedReply::json(201, "{}");
  withFields.headers = {{"X-Trace-Id", "Abc"}, {"Cache-Control", "no-store"}};
  ScriptedReply unsized = ScriptedReply::json(200, R"({"unsized":1})");
  unsized.closeDelimited = true;
  const Case cases[] = {
      {"error with a JSON body", ScriptedReply::json(500, R"({"e":1})"),
       {{"content-length", "7"}, {"content-type", "application/json"}}},
      {"204 without a body", ScriptedReply{204, "", "application/json", {}, false}, {}},
      {"200 with an empty body", ScriptedReply{200, "", "application/json", {}, false}, {{"content-length", "0"}}},
      {"4 MiB + 1 body", ScriptedReply{200, large, "text/plain", {}, false},
       {{"content-length", std::to_string(large.size())}, {"content-type", "text/plain"}}},
      {"no content-length", unsized, {{"content-type", "application/json"}}},
      {"further fields, lower-cased", withFields,
       {{"cache-control", "no-store"}, {"content-length", "2"}, {"content-type", "application/json"},
        {"x-trace-id", "Abc"}}},
  };
  // The whole multimap of fields is compared, so any field the service adds on its own fails the
  // case; the status line goes into statusLines, not headers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().script(Operation::metric, c.reply);
    const Reply reply = post(kMetricDocument);
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(reply.status, c.reply.status);
    EXPECT_TRUE(reply.body == c.reply.body) << reply.body.size() << " bytes instead of " << c.reply.body.size();
    EXPECT_EQ(reply.headers, c.headers);
  }
  // A body without a length ends with its stream, not with the connection.
  EXPECT_EQ(sandbox().tlsConnectionCount(), 1u);
}

TEST_F(SandboxHttp2Test, DelayedStreamHoldsUpNoOtherStreamOfItsConnection) {
  // Delayed replies go out by due time, not in the order their requests came. Both streams wait as long, but the ad
  // stream, opened first, waits only from its release, which comes once the metric stream has been answered.
  ScriptedReply first = ScriptedReply::json(200, R"({"first":1})");
  first.held = true;
  first.delay = std::chrono::milliseconds(100);
  ScriptedReply second = ScriptedReply::json(200, R"({"second":1})");
  second.delay = first.delay;
  sandbox().script(Operation::ad, first);
  sandbox().script(Operation::metric, second);

  const auto start = std::chrono::steady_clock::now();
  // Both requests start together on one connection; the ad reply is held, so only the metric reply
  // can finish first.
  Multiplexed transfers(sandbox(), {bodyOf(kAdDocument), bodyOf(kMetricDocument)});
  // Drives until the metric transfer is done and the ad request has reached the service, so the
  // release comes only once the service holds that reply.
  ASSERT_TRUE(transfers.driveUntil(
      [&] { return transfers.progress().finished.size() == 1 && sandbox().requestCount(Operation::ad) == 1; }));
  // By then the metric reply's 100 ms delay has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, second.delay);
  EXPECT_THAT(transfers.progress().finished, ElementsAre(1u));

  sandbox().releaseHeldReplies();
  const auto released = std::chrono::steady_clock::now();
  const Together together = transfers.finish();
  // The ad reply's delay counts from its release, so at least another 100 ms passes after it.
  EXPECT_GE(std::chrono::steady_clock::now() - released, first.delay);
  for (const Reply& reply : together.replies) {
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
  }
  EXPECT_EQ(together.replies[0].body, R"({"first":1})");
  EXPECT_EQ(together.replies[1].body, R"({"second":1})");
  // The metric transfer, given second, ends before the ad transfer.
  EXPECT_THAT(together.finished, ElementsAre(1u, 0u));
  EXPECT_EQ(sandbox().tlsConnectionCount(), 1u);
}

// The first ad reply resets the stream with HTTP_1_1_REQUIRED; libcurl sends the request again
// over HTTP/1.1 on a new connection, where the second scripted reply answers it.
TEST_F(SandboxHttp2Test, Http11RequiredIsSentAgainOverHttp1OnANewConnection) {
  sandbox().script(Operation::ad, ScriptedReply::resetStream(sandbox::Http2Error::http11Required));
  sandbox().script(Operation::ad, ScriptedReply::json(200, R"({"again":1})"));

  const Reply reply = post(kAdDocument);

  EXPECT_EQ(reply.code, CURLE_OK) << reply.notes;
  EXPECT_EQ(reply.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(reply.body, R"({"again":1})");
  EXPECT_THAT(reply.notes, ::testing::HasSubstr("Downgrades to HTTP/1.1"));
  const auto records = sandbox().requests(Operation::ad);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].version, HttpVersion::http2);
  EXPECT_EQ(records[1].version, HttpVersion::http1_1);
  EXPECT_EQ(records[1].body, records[0].body);
  // A stream reset with HTTP_1_1_REQUIRED is not recorded as a refusal.
  EXPECT_FALSE(records[0].refused);
  EXPECT_EQ(sandbox().tlsConnectionCount(), 2u);
}

TEST_F(SandboxHttp2Test, RefusedStreamIsSentAgainAndTheRetryIsAnswered) {
  sandbox().script(Operation::ad, ScriptedReply::refused());
  sandbox().script(Operation::ad, ScriptedReply::json(200, R"({"second":1})"));

  const Reply reply = post(kAdDocument);

  // libcurl sends a refused stream again on its own, so the caller sees only the second reply, and
  // the retry stays on HTTP/2.
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, R"({"second":1})");
  const auto records = sandbox().requests(Operation::ad);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].refused);
  EXPECT_FALSE(records[1].refused);
  EXPECT_EQ(records[1].version, HttpVersion::http2);
}

TEST_F(SandboxHttp2Test, ResetAndGoawayEndTheConnectionWithoutAReply) {
  struct Case {
    const char* name;
    ScriptedReply ending;
  };
  const std::vector<Case> cases = {
      {"connection reset", ScriptedReply::reset()},
      {"stream left out of a GOAWAY", ScriptedReply::leftOutOfGoaway()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http2AndHttp1);
    RawClient client(service);
    service.script(Operation::ad, c.ending);
    const Reply ended = client.post(service.endpoint(), bodyOf(kAdDocument));
    // Both endings fail the first post and force a second TLS connection for the next one.
    EXPECT_NE(ended.code, CURLE_OK);
    EXPECT_EQ(ended.status, 0);
    // The next request needs a connection of its own.
    EXPECT_EQ(client.post(service.endpoint(), bodyOf(kAdDocument)).code, CURLE_OK);
    EXPECT_EQ(service.tlsConnectionCount(), 2u);
    const auto records = service.requests(Operation::ad);
    ASSERT_EQ(records.size(), 2u);
    // refused is compared with whether the scripted ending's streamReset is REFUSED_STREAM, so the
    // record agrees with the frame the service sent.
    EXPECT_EQ(records[0].refused, c.ending.streamReset == sandbox::Http2Error::refusedStream);
  }
}

TEST_F(SandboxHttp2Test, StreamResetAfterTheRepliesHeadersComesOnceTheClientHasReadWhatWentBefore) {
  // libcurl 7.88 drops a reply's HEADERS that it reads together with the stream's reset: the reply's status and
  // body reach the caller only if the reset comes in a later read.
  using sandbox::Http2Error;
  struct Case {
    int status;
    std::size_t bodyBytes;
    Http2Error code;
    const char* noted;
  };
  const std::string body = R"({"data":{"cut":"short"}})";
  // bodyBytes counts the body bytes sent before the reset; the last row stops one byte short of
  // the body's length.
  const Case cases[] = {
      {200, 0, Http2Error::internalError, "INTERNAL_ERROR (err 2)"},
      {200, 5, Http2Error::internalError, "INTERNAL_ERROR (err 2)"},
      {307, 0, Http2Error::cancel, "CANCEL (err 8)"},
      // With the whole body, as its Content-Length says, libcurl is done with the stream before the reset.
      {307, body.size() - 1, Http2Error::cancel, "CANCEL (err 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.bodyBytes << " body bytes");
    sandbox().script(Operation::ad, ScriptedReply::resetStreamAfterHeaders(c.code, c.status, body, c.bodyBytes));

    const Reply reply = post(kAdDocument);

    // Exactly one status line arrives, so the HEADERS frame reached libcurl before the reset.
    EXPECT_THAT(reply.statusLines, ElementsAre("HTTP/2 " + std::to_string(c.status)));
    EXPECT_EQ(reply.body, body.substr(0, c.bodyBytes));
    // The transfer still fails with CURLE_HTTP2_STREAM after the partial reply.
    EXPECT_EQ(reply.code, CURLE_HTTP2_STREAM) << reply.notes;
    EXPECT_THAT(reply.notes, ::testing::HasSubstr(c.noted));
  }
  // A stream's reset leaves its connection open.
  EXPECT_EQ(sandbox().tlsConnectionCount(), 1u);
}

TEST(SandboxAdServiceHeldReplies, HeldReplyWaitsForItsReleaseWhileOtherRequestsAreAnswered) {
  // Run over both protocols: in either, the held ad reply must not keep the metric reply from
  // finishing first.
  for (const HttpVersions versions : {HttpVersions::http1Only, HttpVersions::http2AndHttp1}) {
    SCOPED_TRACE(protocolName(versions));
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, versions);
    ScriptedReply held = ScriptedReply::json(200, R"({"held":1})");
    held.held = true;
    service.script(Operation::ad, held);

    Multiplexed transfers(service, {bodyOf(kAdDocument), bodyOf(kMetricDocument)});
    ASSERT_TRUE(transfers.driveUntil(
        [&] { return transfers.progress().finished.size() == 1 && service.requestCount(Operation::ad) == 1; }));
    EXPECT_THAT(transfers.progress().finished, ElementsAre(1u));

    service.releaseHeldReplies();
    const Together together = transfers.finish();
    EXPECT_EQ(together.replies[0].code, CURLE_OK);
    EXPECT_EQ(together.replies[0].body, R"({"held":1})");
    // The ad transfer, held until released, ends second.
    EXPECT_THAT(together.finished, ElementsAre(1u, 0u));
  }
}

TEST(SandboxHttp2Frames, ScriptedResetsAndGoawaysReachTheClient) {
  TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2();
  using namespace std::chrono_literals;
  using sandbox::GoawayLastStream;
  using sandbox::Http2Error;
  // Each case posts once, checks the outcome and libcurl's notes, then posts again, which must
  // succeed over HTTP/2; the TLS connection count then shows whether the first connection
  // survived.
  struct Case {
    const char* name;
    ScriptedReply reply;
    CURLcode code;
    /// What libcurl says of the first request's stream ("" when it has nothing to say).
    std::string failure;
    /// The GOAWAY libcurl notes ("" when none may come).
    std::string goaway;
    /// Requests the service saw for the first one: 2 when the client sent it again.
    std::size_t handled;
    /// TLS connections once a second request has been answered: 1 when the first connection stayed open.
    std::size_t connections;
  };
  ScriptedReply underGoaway = ScriptedReply::json(200, R"({"last":1})");
  underGoaway.goaway = sandbox::ScriptedGoaway{Http2Error::noError, GoawayLastStream::thisStream};
  ScriptedReply connectionSpecific = ScriptedReply::json(200, "{}");
  connectionSpecific.headers = {{"Connection", "keep-alive"}};
  const std::string notClean = "HTTP/2 stream 1 was not closed cleanly: ";
  // libcurl 7.88.1 fails a stream that a GOAWAY closed, taken or not, with CURLE_HTTP2 and no word of its own.
  const Case cases[] = {
      {"RST_STREAM(PROTOCOL_ERROR)", ScriptedReply::resetStream(Http2Error::protocolError), CURLE_HTTP2_STREAM,
       notClean + "PROTOCOL_ERROR (err 1)", "", 1, 1},
      {"RST_STREAM(INTERNAL_ERROR) after a delay", ScriptedReply::resetStream(Http2Error::internalError, 100ms),
       CURLE_HTTP2_STREAM, notClean + "INTERNAL_ERROR (err 2)", "", 1, 1},
      {"RST_STREAM(CANCEL)", ScriptedReply::resetStream(Http2Error::cancel), CURLE_HTTP2_STREAM,
       notClean + "CANCEL (err 8)", "", 1, 1},
      {"RST_STREAM(PROTOCOL_ERROR), then the connection closes",
       ScriptedReply::resetStreamThenDrop(Http2Error::protocolError), CURLE_HTTP2_STREAM,
       notClean + "PROTOCOL_ERROR (err 1)", "", 1, 2},
      {"GOAWAY(ENHANCE_YOUR_CALM, no stream taken), then the connection closes",
       ScriptedReply::goawayThenDrop(Http2Error::enhanceYourCalm, GoawayLastStream::none), CURLE_HTTP2, "",
       "error=11, last_stream=0", 1, 2},
      {"left out of GOAWAY(NO_ERROR)", ScriptedReply::leftOutOfGoaway(), CURLE_HTTP2, "", "error=0, last_stream=0", 1,
       2},
      {"a reply under GOAWAY(NO_ERROR, this stream taken)", underGoaway, CURLE_OK, "", "error=0, last_stream=1", 1, 2},
      // The client's own nghttp2 finds the reply malformed and resets the stream.
      {"a connection-specific field", connectionSpecific, CURLE_HTTP2_STREAM, notClean + "PROTOCOL_ERROR (err 1)", "",
       1, 1},
      {"a connection-specific field under GOAWAY(NO_ERROR, this stream taken)", ScriptedReply::malformedUnderGoaway(),
       CURLE_HTTP2, "", "error=0, last_stream=1", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http2AndHttp1);
    RawClient client(service);
    service.script(Operation::ad, c.reply);

    const auto start = std::chrono::steady_clock::now();
    const Reply first = client.post(service.endpoint(), bodyOf(kAdDocument));
    // For the delayed reset, the first post cannot return before its 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.reply.delay);

    EXPECT_EQ(first.code, c.code) << first.notes;
    if (c.code == CURLE_OK) {
      EXPECT_EQ(first.body, R"({"last":1})");
    }
    if (!c.failure.empty()) {
      EXPECT_THAT(first.notes, ::testing::HasSubstr(c.failure));
    }
    if (c.goaway.empty()) {
      EXPECT_THAT(first.notes, ::testing::Not(::testing::HasSubstr("GOAWAY")));
    } else {
      EXPECT_THAT(first.notes, ::testing::HasSubstr("recveived GOAWAY, " + c.goaway));  // sic
    }
    EXPECT_EQ(service.requestCount(Operation::ad), c.handled);
    if (c.connections == 2) {
      // Waiting for the service's hang-up keeps the second post from trying a connection about to
      // close, so it opens the second connection counted below.
      EXPECT_TRUE(client.connectionClosed(5s));
    }
    const Reply second = client.post(service.endpoint(), bodyOf(kAdDocument));
    EXPECT_EQ(second.code, CURLE_OK) << second.notes;
    EXPECT_EQ(second.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(service.tlsConnectionCount(), c.connections);
  }
}

TEST_F(SandboxHttp2Test, DroppedConnectionFailsEveryStreamOnIt) {
  // Both requests are sent at once. Whichever the service reads second drops the connection, so the other is still
  // waiting for its reply (held, never released) when that happens, in whatever order they came.
  ScriptedReply held = ScriptedReply::json(200, "{}");
  held.held = true;
  sandbox().script(Operation::metric, held);
  sandbox().script(Operation::metric, ScriptedReply::dropped());

  // Two identical metric documents: whichever request the service reads first takes the held
  // reply, and the second takes the drop.
  const Together together = postTogether(sandbox(), {bodyOf(kMetricDocument), bodyOf(kMetricDocument)});

  for (const Reply& reply : together.replies) {
    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 0);
  }
  // Without a GOAWAY the client cannot know what was processed, so it sends nothing again.
  EXPECT_EQ(sandbox().requests().size(), 2u);
  EXPECT_EQ(sandbox().tlsConnectionCount(), 1u);
}

class SandboxStreamLimitTest : public SandboxProtocolFixture {};
TELVO_OVER_BOTH_HTTP_VERSIONS(SandboxStreamLimitTest);

// With a limit of 2, five sequential posts fill connections of 2, 2 and 1 requests, three TLS
// connections in all, and none is lost.
TEST_P(SandboxStreamLimitTest, EndsEachConnectionAfterItsLimitWithoutLosingARequest) {
  sandbox().setStreamsPerConnection(2);
  RawClient client(sandbox());
  std::vector<Reply> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(client.post(sandbox().endpoint(), bodyOf(kMetricDocument)));
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.version, overHttp2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  }
  EXPECT_EQ(sandbox().requestCount(Operation::metric), 5u);
  EXPECT_EQ(sandbox().tlsConnectionCount(), 3u);
  // Sequential posts never open a stream past the limit, so none is left unprocessed.
  EXPECT_EQ(sandbox().unprocessedStreamCount(), 0u);
  // Over HTTP/1.1 the limit shows as Connection: close on each connection's second reply; the
  // first reply carries no such field.
  if (!overHttp2()) {
    EXPECT_EQ(replies[0].headers.count("connection"), 0u);
    EXPECT_EQ(replies[1].headers.find("connection")->second, "close");
  }
}

TEST(SandboxAdServiceStreamLimit, StreamsAboveTheGoawayReachNoHandlerAndAreSentAgain) {
  TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2();
  // Whether the client opens streams above the GOAWAY's last one before it reads the GOAWAY is a race: a few
  // rounds make sure it happened at least once.
  std::size_t unprocessed = 0;
  for (int round = 0; round < 5 && unprocessed == 0; ++round) {
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http2AndHttp1);
    service.setStreamsPerConnection(2);
    // Six requests at once with a limit of 2 per connection, so streams above a GOAWAY's last
    // stream can occur and libcurl must send them again on new connections.
    const Together together = postTogether(service, std::vector<std::string>(6, bodyOf(kMetricDocument)));
    std::size_t answered = 0;
    for (const Reply& reply : together.replies) {
      if (reply.code == CURLE_OK) {
        ++answered;
        EXPECT_EQ(reply.status, 200);
      } else {
        // curl 7.88.1 now and then fails a stream it opened above the last one instead of sending it again.
        EXPECT_EQ(reply.code, CURLE_HTTP2);
      }
    }
    // At most one transfer may fail.
    EXPECT_GE(answered, together.replies.size() - 1);
    // Every request a handler saw was answered, and only once: the streams above a GOAWAY reached none.
    EXPECT_EQ(service.requestCount(Operation::metric), answered);
    // Each connection answers at most 2 requests, so twice the connection count bounds the
    // answered count from above.
    EXPECT_GE(service.tlsConnectionCount() * 2, answered);
    unprocessed = service.unprocessedStreamCount();
  }
  EXPECT_GT(unprocessed, 0u);
}

TEST_F(SandboxAdServiceTest, StandingRepliesAnswerWhatTheyMatchAheadOfScriptedRepliesWhichStayForTheRest) {
  const std::string otherAuthority = sandbox().host() + ":" + std::to_string(kOtherPort);
  // Two standing replies match the same authority; the one registered first answers, as every
  // standing reply checked below gets 503 and {"first":1}.
  sandbox().answerAlways({.authority = otherAuthority}, ScriptedReply::json(503, R"({"first":1})"));
  sandbox().answerAlways({.authority = otherAuthority}, ScriptedReply::json(500, R"({"second":1})"));
  // Standing replies keyed on HTTP/2 cannot match on this HTTP/1.1 fixture.
  sandbox().answerAlways({.version = HttpVersion::http2}, ScriptedReply::json(500, R"({"h2":1})"));
  sandbox().answerAlways({.authority = sandbox().host(), .version = HttpVersion::http2}, ScriptedReply::dropped());
  // The scripted ad reply is consumed by the first request that no standing reply takes, the
  // fourth post; the fifth gets the default ad reply.
  sandbox().script(Operation::ad, ScriptedReply::json(201, R"({"scripted":1})"));

  // Every request of the authority, whatever its operation or path, twice: the reply stands.
  const Reply first = client_.post(otherPortEndpoint(sandbox()), bodyOf(kAdDocument));
  const Reply again = client_.post(otherPortEndpoint(sandbox()), bodyOf(kMetricDocument));
  const Reply otherPath = client_.post("https://" + otherAuthority + "/other", bodyOf(kAdDocument));
  // Over HTTP/1.1 the service's own authority matches none.
  const Reply scripted = post(kAdDocument);
  const Reply byDefault = post(kAdDocument);

  for (const Reply* standing : {&first, &again, &otherPath}) {
    EXPECT_EQ(standing->status, 503);
    EXPECT_EQ(standing->body, R"({"first":1})");
  }
  EXPECT_EQ(scripted.body, R"({"scripted":1})");
  EXPECT_EQ(byDefault.status, 200);
  EXPECT_THAT(byDefault.body, ::testing::HasSubstr("sandbox-ad-1"));
  const auto records = sandbox().requests();
  // Requests answered by standing replies are recorded like any other: five in all, in the order
  // sent.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].authority, otherAuthority);
  EXPECT_EQ(records[0].operation, Operation::ad);
  EXPECT_EQ(records[1].operation, Operation::metric);
  EXPECT_EQ(records[2].path, "/other");
  EXPECT_EQ(records[3].authority, sandbox().host());
}

class SandboxStandingReplyTest : public SandboxProtocolFixture {};
TELVO_OVER_BOTH_HTTP_VERSIONS(SandboxStandingReplyTest);

TEST_P(SandboxStandingReplyTest, MakeAnotherServiceOfAnAuthorityOrAnHttpVersion) {
  using sandbox::GoawayLastStream;
  using sandbox::Http2Error;
  struct Outcome {
    CURLcode code;
    long status;
    /// The versions of the requests the service saw for it.
    std::vector<HttpVersion> seen;
  };
  struct Case {
    const char* name;
    sandbox::RequestMatch match;
    ScriptedReply reply;
    bool toOtherPort;
    /// From a service offering HTTP/2 and from one offering HTTP/1.1 only.
    Outcome overHttp2;
    Outcome overHttp1;
  };
  const std::string otherAuthority = sandbox().host() + ":" + std::to_string(kOtherPort);
  // libcurl does not follow redirects unless told to, so the 307 and its Location field reach the
  // test.
  ScriptedReply redirect = ScriptedReply::json(307, "");
  redirect.headers = {{"Location", "https://" + sandbox().host() + "/graphql"}};
  const auto http2 = HttpVersion::http2;
  const auto http1 = HttpVersion::http1_1;
  // Each row gives the outcome from a service offering HTTP/2 and from one offering HTTP/1.1 only;
  // the third row's match never fires without HTTP/2.
  const Case cases[] = {
      // libcurl sends the request again over HTTP/1.1 on a new connection, which the standing reply lets through.
      {"another port speaks HTTP/2 but serves HTTP/1.1 only", {otherAuthority, http2},
       ScriptedReply::resetStream(Http2Error::http11Required), true, {CURLE_OK, 200, {http2, http1}},
       {CURLE_OK, 200, {http1}}},
      {"another port redirects every request", {.authority = otherAuthority}, redirect, true,
       {CURLE_OK, 307, {http2}}, {CURLE_OK, 307, {http1}}},
      {"every HTTP/2 request gets GOAWAY(HTTP_1_1_REQUIRED, last stream 0), then a close", {.version = http2},
       ScriptedReply::goawayThenDrop(Http2Error::http11Required, GoawayLastStream::none), false,
       {CURLE_HTTP2, 0, {http2}}, {CURLE_OK, 200, {http1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case with the fixture's host name and the parameter's versions; the
    // fixture's own service only supplies the host.
    SandboxAdService service(sandbox().host(), GetParam());
    service.answerAlways(c.match, c.reply);
    RawClient client(service);

    const Reply reply = client.post(c.toOtherPort ? otherPortEndpoint(service) : service.endpoint(),
                                    bodyOf(kAdDocument));

    const Outcome& expected = overHttp2() ? c.overHttp2 : c.overHttp1;
    EXPECT_EQ(reply.code, expected.code) << reply.notes;
    EXPECT_EQ(reply.status, expected.status);
    if (expected.status == 307) {
      // The Location value is the scripted reply's first header field.
      EXPECT_EQ(reply.headers.find("location")->second, c.reply.headers[0].second);
    }
    std::vector<HttpVersion> seen;
    for (const RecordedRequest& record : service.requests()) {
      EXPECT_EQ(record.authority, c.toOtherPort ? otherAuthority : service.host());
      seen.push_back(record.version);
    }
    EXPECT_EQ(seen, expected.seen);

    // A request the match does not take gets the ad reply.
    PostOptions untaken{.url = c.toOtherPort ? service.endpoint() : otherPortEndpoint(service),
                        .body = bodyOf(kAdDocument)};
    if (c.match.version) untaken.httpVersion = CURL_HTTP_VERSION_1_1;
    const Reply other = client.post(untaken);
    EXPECT_EQ(other.code, CURLE_OK) << other.notes;
    EXPECT_THAT(other.body, ::testing::HasSubstr("requestAd"));
  }
}

TEST(SandboxAdServiceVersions, NewConnectionsSpeakWhatIsOfferedWhenTheyAreMadeWhileOpenOnesKeepWhatTheySpeak) {
  TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2();
  struct Step {
    std::optional<HttpVersions> offered;  // set before the post
    std::size_t client;
    HttpVersion spoken;
    std::size_t connection;
  };
  // setVersions affects only connections made afterwards: client 0 keeps HTTP/1.1 after h2 is
  // offered, client 1's first connection then gets HTTP/2 and keeps it once the offer is
  // withdrawn, and client 2's new connection gets HTTP/1.1.
  const Step steps[] = {
      {std::nullopt, 0, HttpVersion::http1_1, 1},
      {HttpVersions::http2AndHttp1, 0, HttpVersion::http1_1, 1},
      {std::nullopt, 1, HttpVersion::http2, 2},
      {HttpVersions::http1Only, 1, HttpVersion::http2, 2},
      {std::nullopt, 2, HttpVersion::http1_1, 3},
  };
  SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http1Only);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(service));
  for (const Step& step : steps) {
    if (step.offered) service.setVersions(*step.offered);
    EXPECT_EQ(clients[step.client]->post(service.endpoint(), bodyOf(kMetricDocument)).code, CURLE_OK);
  }
  const auto records = service.requests();
  ASSERT_EQ(records.size(), std::size(steps));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].version, steps[i].spoken);
    // connection numbers handshakes in order, giving 1, 1, 2, 2, 3 across the five steps.
    EXPECT_EQ(records[i].connection, steps[i].connection);
  }
  EXPECT_EQ(service.tlsConnectionCount(), 3u);
}

/// Waits up to 5 s for `condition`, which the service's threads make true; true when it held.
template <typename Condition>
bool comesTrue(Condition condition) {
  // Polls every millisecond until a 5 s deadline, checking the condition before each sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SandboxConnectionUseTest : public SandboxProtocolFixture {};
TELVO_OVER_BOTH_HTTP_VERSIONS(SandboxConnectionUseTest);

TEST_P(SandboxConnectionUseTest, CountsConnectionsThatCarriedNoRequestAndNumbersTheOthersInHandshakeOrder) {
  // A connection made and left alone: libcurl stops after the handshake.
  Slist routes = routesTo(sandbox());
  Easy unused(curl_easy_init());
  ASSERT_EQ(curl_easy_setopt(unused.get(), CURLOPT_URL, sandbox().endpoint().c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(unused.get(), CURLOPT_CONNECT_TO, routes.get()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(unused.get(), CURLOPT_CAINFO, sandbox().caFile().c_str()), CURLE_OK);
  // CONNECT_ONLY makes perform stop once the TLS handshake is done, leaving a connection that
  // carries no request.
  ASSERT_EQ(curl_easy_setopt(unused.get(), CURLOPT_CONNECT_ONLY, 1L), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(unused.get()), CURLE_OK);
  // The client is done with its handshake a little before the service is.
  ASSERT_TRUE(comesTrue([&] { return sandbox().tlsConnectionCount() == 1; }));
  EXPECT_EQ(sandbox().connectionsWithoutRequestCount(), 1u);

  // Connections that carried a request count as used, open or closed, answered or not.
  sandbox().script(Operation::ad, ScriptedReply::dropped());
  RawClient client(sandbox());
  EXPECT_NE(client.post(sandbox().endpoint(), bodyOf(kAdDocument)).code, CURLE_OK);
  EXPECT_EQ(client.post(sandbox().endpoint(), bodyOf(kAdDocument)).code, CURLE_OK);
  EXPECT_EQ(client.post(sandbox().endpoint(), bodyOf(kMetricDocument)).code, CURLE_OK);
  // Closing the unused handle last shows that a connection without a request is counted so whether
  // it is open or closed.
  unused.reset();

  EXPECT_EQ(sandbox().tlsConnectionCount(), 3u);
  EXPECT_EQ(sandbox().connectionsWithoutRequestCount(), 1u);
  const auto records = sandbox().requests();
  ASSERT_EQ(records.size(), 3u);
  // The unused handshake was number 1; the dropped request's connection is 2, and the client's
  // reconnect, carrying both later posts, is 3.
  EXPECT_EQ(records[0].connection, 2u);
  EXPECT_EQ(records[1].connection, 3u);
  EXPECT_EQ(records[2].connection, 3u);
  EXPECT_EQ(records[2].version, spokenVersion());
}

TEST(SandboxAdServiceConnectionUse, Http2ConnectionWhoseStreamsAGoawayLeftOutCarriedNoRequest) {
  TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2();
  using sandbox::GoawayLastStream;
  using sandbox::Http2Error;
  struct Case {
    const char* name;
    ScriptedReply reply;
    /// The connections of the requests the service saw.
    std::vector<std::size_t> connections;
    std::size_t withoutRequest;
  };
  ScriptedReply underGoaway = ScriptedReply::json(200, "{}");
  underGoaway.goaway = sandbox::ScriptedGoaway{Http2Error::noError, GoawayLastStream::thisStream};
  const Case cases[] = {
      {"GOAWAY(HTTP_1_1_REQUIRED, last stream 0), then a close",
       ScriptedReply::goawayThenDrop(Http2Error::http11Required, GoawayLastStream::none), {1}, 1},
      {"left out of a GOAWAY", ScriptedReply::leftOutOfGoaway(), {1}, 1},
      {"answered under a GOAWAY naming its stream", underGoaway, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxAdService service(TELVO_SERVICE_HOST_FOR_SANDBOX, HttpVersions::http2AndHttp1);
    service.script(Operation::ad, c.reply);
    // A temporary client; the transfer's outcome is left unchecked, and only what the service
    // recorded matters.
    RawClient(service).post(service.endpoint(), bodyOf(kAdDocument));

    std::vector<std::size_t> connections;
    for (const RecordedRequest& record : service.requests()) connections.push_back(record.connection);
    EXPECT_EQ(connections, c.connections);
    // Every row expects one recorded connection, numbered 1, so the service made just that one.
    EXPECT_EQ(service.tlsConnectionCount(), c.connections.back());
    // A connection whose request a GOAWAY left out or refused counts as carrying none, even though
    // a request was recorded on it.
    EXPECT_EQ(service.connectionsWithoutRequestCount(), c.withoutRequest);
  }
}

TEST(SandboxAdServiceLifetime, AuthorityFileExistsWhileRunningAndIsRemovedAtStop) {
  std::string caFile;
  {
    sandbox::SandboxAdService service;
    caFile = service.caFile();
    // Leaving the scope stops the service, which must then delete its CA file.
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
    // The thread owns its RawClient through shared_ptr and a copy of the URL, so it needs nothing
    // from this scope; it writes reply, which is read only after join().
    client = std::thread([&reply, raw = std::make_shared<RawClient>(service), url = service.endpoint()] {
      reply = raw->post(url, bodyOf(kAdDocument));
    });
    // The scope ends only once the request has arrived, so stopping the service interrupts its 30
    // s delay; the 10 s bound below shows stop did not wait it out.
    EXPECT_TRUE(service.waitForRequests(Operation::ad, 1, std::chrono::seconds(5)));
  }
  client.join();
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

std::size_t threadCount() {
  // One entry per thread of this process in /proc/self/task.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(SandboxAdServiceLifetime, DelayedHttp2StreamsWaitOnNoThreadOfTheirOwnAndStopCutsThemShort) {
  TELVO_SKIP_UNLESS_LIBCURL_SPEAKS_HTTP2();
  constexpr std::size_t kStreams = 50;
  const auto start = std::chrono::steady_clock::now();
  std::optional<SandboxAdService> service(std::in_place, TELVO_SERVICE_HOST_FOR_SANDBOX,
                                          HttpVersions::http2AndHttp1);
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.delay = std::chrono::seconds(30);
  // As the default reply it is never consumed, so every one of the fifty ad requests waits 30 s.
  service->setDefaultReply(Operation::ad, slow);
  const std::size_t threadsBefore = threadCount();

  Multiplexed transfers(*service, std::vector<std::string>(kStreams, bodyOf(kAdDocument)));
  const auto deadline = start + std::chrono::seconds(5);
  // Drives until all fifty requests have reached the service or 5 s have passed since start.
  transfers.driveUntil([&] {
    return service->requestCount(Operation::ad) == kStreams || std::chrono::steady_clock::now() > deadline;
  });
  ASSERT_EQ(service->requestCount(Operation::ad), kStreams);
  // All on one connection, whose thread is the only one the service adds; a thread per stream would add fifty.
  EXPECT_EQ(service->tlsConnectionCount(), 1u);
  EXPECT_LE(threadCount(), threadsBefore + 5);

  // The service goes while every stream still waits out its delay; Multiplexed needs it only at
  // construction, so the transfers can then be driven to their failed ends, all well within 10 s.
  service.reset();
  const Together together = transfers.finish();
  for (const Reply& reply : together.replies) EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace telvo::test
