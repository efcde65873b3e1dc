#include <TelvoAds/platform/http/CurlTransferLoop.h>

#include <TelvoAds/platform/http/CurlReport.h>
#include <TelvoAds/platform/http/ServiceOrigin.h>

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace telvo::platform::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

// As many parallel connections to one host as the mobile platform opens; further transfers wait for one.
constexpr long kMaxConnectionsPerHost = 6;
constexpr long kMaxRedirects = 16;
// With nothing due, the I/O thread sleeps until curl_multi_wakeup() or one of curl's own timers ends the poll.
constexpr int kPollUntilWoken = std::numeric_limits<int>::max();
// libcurl 7.88's curl_multi_perform() can leave a transfer ready to run with no timer due: its pass moves its "now"
// on whenever a transfer starts or connects (multi.c, MSTATE_INIT and MSTATE_CONNECT), and at the end drops as
// handled every timer due by then, among them the run-at-once timers it set during the pass for transfers it had
// already gone by (one handed a connection another let go of, an HTTP/2 stream whose data another transfer read, a
// read cut short). Any later pass runs every transfer and so moves such a one on. After a pass in which a transfer
// may have started or connected, the loop therefore makes the next one within this time, rather than leave a
// transfer to wait for its time-out; while every transfer merely awaits its reply, no timer can be lost and the
// loop sleeps until curl has something to do.
constexpr int kLongestPollWhileConnecting = 100;
// A proven unprocessed request is sent again at most this often in one transfer, then the transfer fails:
// libcurl's own bound, kept across the transfer's restarts too.
constexpr int kMostUnprocessedResends = 5;
constexpr std::uint32_t kHttp11Required = 0xd;  // the HTTP/2 error code HTTP_1_1_REQUIRED

bool isRedirect(long status) { return status >= 300 && status < 400; }

bool libcurlSpeaksHttp2() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
}

bool libcurlUsesOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/");
}

// Verbose libcurl describes every TLS record it reads or writes, none of which proves anything about a request.
CURLcode withoutTlsTrace(CURL* /*easy*/, void* sslContext, void* /*data*/) {
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(sslContext), nullptr);
  return CURLE_OK;
}

/// Whether the header line `line` ("Name: value" or "Name;") carries credentials, which libcurl sends to the origin
/// an attempt was made for and to no other it is redirected to.
bool carriesCredentials(std::string_view line) {
  const std::string_view name = line.substr(0, line.find_first_of(":;"));
  const auto named = [name](std::string_view credential) {
    const auto same = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; };
    return std::equal(name.begin(), name.end(), credential.begin(), credential.end(), same);
  };
  return named("authorization") || named("cookie");
}

}  // namespace

/// What libcurl reported of one send of a transfer's request.
struct CurlTransferLoop::SendReport {
  /// The connection it went out on.
  std::optional<std::int64_t> connection;
  /// Its HTTP/2 stream; none over HTTP/1.1.
  std::optional<std::uint32_t> stream;
  /// The connection's GOAWAYs since: the first error code other than NO_ERROR (else NO_ERROR), the lowest last
  /// stream.
  std::optional<std::uint32_t> goawayError;
  std::optional<std::uint32_t> goawayLastStream;
  /// The status of the last reply to it, 0 while none came.
  long status = 0;
  bool refused = false;
  /// The service reset its stream with HTTP_1_1_REQUIRED: it wants HTTP/1.1, but may have processed the request.
  bool http1Required = false;

  bool leftOutOfGoaway() const { return stream && goawayLastStream && *goawayLastStream < *stream; }
  /// The service asked for HTTP/1.1, resetting the stream or ending the connection with HTTP_1_1_REQUIRED.
  bool asksForHttp1() const { return http1Required || goawayError == kHttp11Required; }

  /// Whether the service never processed it, as libcurl's reports prove: the two cases in which HTTP/2 promises
  /// it (RFC 9113 §8.7). `refusalsTrusted`: libcurl's refusal report is about this send.
  bool provenUnprocessed(bool refusalsTrusted) const {
    if (status != 0 || http1Required) return false;  // the service answered it, or may have
    // A service that ends the connection in error asks the client to back off, and libcurl's refusals of the
    // streams it leaves prove nothing then.
    if (goawayError.value_or(0) != 0) return false;
    return leftOutOfGoaway() || (refused && refusalsTrusted);
  }
};

struct CurlTransferLoop::Transfer {
  CurlTransferLoop* loop = nullptr;
  /// The attempt; its URL is this handle's: a redirect's target once one is followed.
  TransferSpec spec;
  Done done;
  CurlSlist headers;
  std::string response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SteadyClock::time_point started;
  SteadyClock::time_point lastActivity;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  long redirectsLeft = kMaxRedirects;
  // Once a redirect is followed, the origin of the attempt's first URL: its credentials go there and nowhere else.
  std::optional<std::string> firstOrigin;
  // A 301, 302 or 303 turned the POST into a GET.
  bool asGet = false;
  // The note of the loop's memory this handle went by, if any.
  std::optional<HostProtocol> followed;
  // HTTP/2 is offered, and libcurl's reports are read: over HTTP/2, unless the service is known to answer over
  // HTTP/1.1.
  bool offersHttp2 = false;
  bool readsReports = false;
  // Its request is out and the reply is all it waits for; false while it looks for a connection or connects.
  bool awaitingReply = false;
  // The connection libcurl last put the handle on; none while it looks for one.
  std::optional<std::int64_t> connection;
  int sends = 0;  // sends on this easy handle
  SendReport send;  // the last of them
  // Sends again of proven unprocessed requests, by libcurl or by restart(), within the attempt.
  int unprocessedResends = 0;
  // libcurl clears its mark of a refused stream only where it reports the refusal; after a send again that it did
  // not report so, the mark may stay and be reported for a later send.
  bool refusalReportsStale = false;
  bool sendStopped = false;
  // Connections libcurl had made for the handle at its last send.
  long connectsAtSend = 0;
  bool replyTooLarge = false;
  bool outOfMemory = false;
  // Last: cleaning the handle up may still report through the callbacks, which use the members above.
  CurlEasy easy;

  bool provenUnprocessed() const { return sends > 0 && send.provenUnprocessed(!refusalReportsStale); }
  /// Whether a send again of the request, now, may go: it is proven unprocessed, and within the bound.
  bool mayGoAgain() const { return provenUnprocessed() && unprocessedResends < kMostUnprocessedResends; }
};

// curl's process-wide set-up (OpenSSL's among it) stays on the constructing thread: run on a queue, it could still be
// under way while the process exits and tears OpenSSL down. What libcurl speaks is known only once it is set up.
CurlTransferLoop::CurlTransferLoop(TransferLoopSettings settings)
    : settings_(std::move(settings)),
      http2_((ensureCurlGlobalInit(), settings_.offerHttp2 && libcurlSpeaksHttp2())),
      openSsl_(libcurlUsesOpenSsl()) {}

CurlTransferLoop::~CurlTransferLoop() { stop(); }

bool CurlTransferLoop::setUpLocked() {
  if (setUp_ != SetUp::notYet) return setUp_ == SetUp::ready;
  bool ready = true;
  share_.reset(curl_share_init());
  ready = ready && share_ != nullptr;
  ready = ready && curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  ready = ready && curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  multi_.reset(curl_multi_init());
  ready = ready && multi_ != nullptr;
  ready = ready && curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost) == CURLM_OK;
  for (const std::string& entry : settings_.connectTo) ready = ready && appendLine(connectTo_, entry.c_str());
  if (!ready) {
    multi_.reset();
    setUp_ = SetUp::failed;
    return false;
  }
  // The thread's first step takes mutex_, so it starts only once this call has returned and released it.
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "telvo-http-io");
  setUp_ = SetUp::ready;
  return true;
}

void CurlTransferLoop::start(TransferSpec spec, Done done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->loop = this;
  transfer->spec = std::move(spec);
  transfer->done = std::move(done);
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (setUpLocked()) {
      inbox_.push_back(std::move(transfer));
      multi = multi_.get();
    }
  }
  if (multi != nullptr) {
    curl_multi_wakeup(multi);
    return;
  }
  complete(std::move(transfer), CURLE_FAILED_INIT, "the HTTP client could not be set up");
}

void CurlTransferLoop::stop() {
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    multi = multi_.get();
  }
  // Nothing sets the loop up once it is stopping, so the thread and the handles are fixed from here.
  if (multi != nullptr) curl_multi_wakeup(multi);
  if (thread_.joinable()) thread_.join();
  std::vector<std::unique_ptr<Transfer>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(inbox_);
  }
}

void CurlTransferLoop::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(inbox_);
    }
    for (auto& transfer : incoming) {
      transfer->started = SteadyClock::now();
      const auto resourceTimeout = transfer->spec.resourceTimeout;
      begin(std::move(transfer), resourceTimeout);
    }

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &pending)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }

    int pollMilliseconds = kPollUntilWoken;
    const bool mayHaveConnected = std::exchange(mayHaveConnected_, false);
    if (!active_.empty() &&
        (mayHaveConnected ||
         std::any_of(active_.begin(), active_.end(), [](const auto& entry) { return !entry.second->awaitingReply; }))) {
      pollMilliseconds = kLongestPollWhileConnecting;
    }
    if (const auto nextIdleDeadline = expireIdleTransfers()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*nextIdleDeadline - SteadyClock::now());
      pollMilliseconds = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, pollMilliseconds));
    }
    if (curl_multi_poll(multi_.get(), nullptr, 0, pollMilliseconds, nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_.get(), easy);
  active_.clear();
}

void CurlTransferLoop::complete(std::unique_ptr<Transfer> transfer, CURLcode code, std::string errorText) {
  TransferResult failed;
  failed.code = code;
  failed.errorText = std::move(errorText);
  Done done = std::move(transfer->done);
  transfer.reset();
  done(std::move(failed));
}

bool CurlTransferLoop::begin(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds resourceTimeout) {
  mayHaveConnected_ = true;
  transfer->easy.reset(curl_easy_init());
  transfer->headers.reset();
  if (transfer->easy == nullptr) {
    complete(std::move(transfer), CURLE_OUT_OF_MEMORY, "could not create a transfer");
    return false;
  }
  const TransferSpec& spec = transfer->spec;
  // Redirected to another origin, the request goes without the credentials meant for the first, as libcurl's own
  // redirects go.
  bool credentialsGo = true;
  if (transfer->firstOrigin) {
    const std::string& origin = origins_.of(spec.url);
    credentialsGo = !origin.empty() && origin == *transfer->firstOrigin;
  }
  for (const std::string& line : spec.headerLines) {
    if (!credentialsGo && carriesCredentials(line)) continue;
    if (!appendLine(transfer->headers, line.c_str())) {
      complete(std::move(transfer), CURLE_OUT_OF_MEMORY, "could not add a header");
      return false;
    }
  }

  CURL* easy = transfer->easy.get();
  Transfer* self = transfer.get();
  CURLcode code = CURLE_OK;
  const auto set = [&code, easy](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, self->errorBuffer);
  set(CURLOPT_URL, spec.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 where the service offers it by ALPN, HTTP/1.1 otherwise or where it asked for HTTP/1.1. A burst waits for
  // the connection being made to say whether it carries streams, rather than opening one connection per request.
  std::optional<HostProtocol> known;
  if (http2_ && !hostProtocols_.empty()) {
    if (const auto found = hostProtocols_.find(origins_.of(spec.url)); found != hostProtocols_.end()) {
      known = found->second;
    }
  }
  bool http2 = http2_ && known != HostProtocol::requiresHttp1;
  // libcurl 7.88 lists HTTP/2 among its features and takes it here under one and the same build condition, so a
  // refusal means a libcurl that is not what it says it is; it is spoken to over HTTP/1.1 then, from this transfer
  // on.
  if (http2 && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) != CURLE_OK) {
    http2_ = http2 = false;
  }
  if (!http2) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PIPEWAIT, 1L);
  self->followed = known;
  self->offersHttp2 = http2;
  // What became of a request on HTTP/2 libcurl 7.88 says only in its verbose text, which onDebug() reads. Over
  // HTTP/1.1 nothing it says proves anything, so a service known to answer over it is spared the text.
  self->readsReports = http2 && !known;
  if (self->readsReports) {
    reportingTransfers_.fetch_add(1, std::memory_order_relaxed);
    set(CURLOPT_DEBUGFUNCTION, &CurlTransferLoop::onDebug);
    set(CURLOPT_DEBUGDATA, static_cast<void*>(self));
    set(CURLOPT_VERBOSE, 1L);
    if (openSsl_) set(CURLOPT_SSL_CTX_FUNCTION, &withoutTlsTrace);
  }
  if (self->asGet) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    // From memory, so that a small request leaves in one write with its head; onSend() rules on every send.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
    set(CURLOPT_POSTFIELDS, spec.body.data());
  }
  set(CURLOPT_PREREQFUNCTION, &CurlTransferLoop::onSend);
  set(CURLOPT_PREREQDATA, static_cast<void*>(self));
  set(CURLOPT_HTTPHEADER, self->headers.get());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.trustedCertificatesFile) set(CURLOPT_CAINFO, settings_.trustedCertificatesFile->c_str());
  if (connectTo_ != nullptr) set(CURLOPT_CONNECT_TO, connectTo_.get());
  set(CURLOPT_SHARE, share_.get());
  set(CURLOPT_NOSIGNAL, 1L);
  if (resourceTimeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(resourceTimeout.count()));
  if (spec.idleTimeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.idleTimeout.count()));
  // Refuses at once a reply that announces a larger body; onBody() stops one that does not announce it.
  if (spec.maximumResponseBytes > 0) {
    const auto limit = std::min<std::size_t>(spec.maximumResponseBytes, std::numeric_limits<curl_off_t>::max());
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  }
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &CurlTransferLoop::onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(self));
  set(CURLOPT_HEADERFUNCTION, &CurlTransferLoop::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(self));
  set(CURLOPT_WRITEFUNCTION, &CurlTransferLoop::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(self));
  if (code != CURLE_OK) {
    complete(std::move(transfer), code, "could not configure the transfer");
    return false;
  }
  if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
    complete(std::move(transfer), CURLE_FAILED_INIT, "could not start the transfer");
    return false;
  }
  transfer->lastActivity = SteadyClock::now();
  active_.emplace(easy, std::move(transfer));
  return true;
}

void CurlTransferLoop::finish(CURL* easy, CURLcode code, std::string idleMessage) {
  const auto found = active_.find(easy);
  if (found == active_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  active_.erase(found);
  curl_multi_remove_handle(multi_.get(), easy);
  learnHostProtocol(*transfer, code);
  if (idleMessage.empty() && mayRestart(*transfer, code)) {
    transfer->unprocessedResends += 1;
    again(std::move(transfer));
    return;
  }

  TransferResult result;
  result.code = code;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  if (idleMessage.empty() && code == CURLE_OK && isRedirect(result.status)) {
    const char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      follow(std::move(transfer), result.status, location);
      return;
    }
  }
  result.body = std::move(transfer->response);
  if (!idleMessage.empty()) {
    result.errorText = std::move(idleMessage);
  } else if (transfer->replyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    // onBody() stops the transfer through a write error; the cause is the size.
    result.code = CURLE_FILESIZE_EXCEEDED;
    result.errorText = "the reply is larger than " + std::to_string(transfer->spec.maximumResponseBytes) + " bytes";
    result.body.clear();
  } else if (transfer->outOfMemory) {
    result.code = CURLE_OUT_OF_MEMORY;
    result.errorText = "there was no memory to keep the reply in";
    result.body.clear();
  } else if (code != CURLE_OK) {
    // A stopped send is the kit's doing; curl tells the same loss on a new connection so, and a stream reset as one.
    if (transfer->sendStopped && code == CURLE_ABORTED_BY_CALLBACK) {
      const SendReport& send = transfer->send;
      result.code = send.http1Required ? CURLE_HTTP2_STREAM : send.asksForHttp1() ? CURLE_HTTP2 : CURLE_GOT_NOTHING;
    }
    result.errorText = failureText(*transfer, code);
  }
  Done done = std::move(transfer->done);
  transfer.reset();
  done(std::move(result));
}

std::string CurlTransferLoop::failureText(const Transfer& transfer, CURLcode code) {
  const SendReport& send = transfer.send;
  const auto goaway = [&send] {
    return http2ErrorName(send.goawayError.value_or(0)) + ", last stream " +
           std::to_string(send.goawayLastStream.value_or(0));
  };
  if (transfer.unprocessedResends >= kMostUnprocessedResends && transfer.provenUnprocessed()) {
    // curl tells its give-up as a dead connection; what happened is in its reports.
    return "the service left the request unprocessed " + std::to_string(transfer.unprocessedResends + 1) +
           " times; the last time " +
           (send.leftOutOfGoaway() ? "its stream was left out of the service's GOAWAY (" + goaway() + ")"
                                   : std::string("the service refused its stream (REFUSED_STREAM)"));
  }
  if (send.http1Required) {
    std::string text = "the service reset the request's stream with HTTP_1_1_REQUIRED";
    if (send.status != 0) text += " after its reply began (status " + std::to_string(send.status) + ")";
    return text;
  }
  const std::string_view curlText = transfer.errorBuffer;
  std::string text;
  if (send.asksForHttp1()) {
    text = "the service ended the connection, asking for HTTP/1.1";
  } else if (transfer.sendStopped) {
    // libcurl sends again where a request got no reply and it gives its connection up: on HTTP/1.1 the connection
    // closed; on HTTP/2 the stream ended, refused or reset, and libcurl 7.88 does not say which. Without its reports
    // even the protocol is unknown. What its error text says then is of its preparations for the send again.
    if (send.stream) {
      text = "the request's stream ended without a reply, and libcurl took its connection for dead";
    } else if (transfer.offersHttp2 && !transfer.readsReports) {
      text = "the request got no reply, and libcurl took its connection for dead";
    } else {
      text = "the connection closed after the request was sent, before any reply";
    }
  } else if (!curlText.empty()) {
    text = curlText;
  } else if (code == CURLE_PARTIAL_FILE && send.stream && send.goawayLastStream) {
    // libcurl 7.88's word for a stream reset (with any error code) as the GOAWAY left it nothing else to do.
    text = "the service reset the request's stream as it ended the connection";
  } else {
    text = curl_easy_strerror(code);
  }
  if (send.status == 0 && send.goawayLastStream) text += " (the service's GOAWAY: " + goaway() + ")";
  return text;
}

void CurlTransferLoop::learnHostProtocol(const Transfer& transfer, CURLcode code) {
  if (!http2_) return;  // HTTP/1.1 everywhere: nothing to tell apart
  const SendReport& send = transfer.send;
  if (send.asksForHttp1()) {
    hostProtocols_.insert_or_assign(origins_.of(transfer.spec.url), HostProtocol::requiresHttp1);
    return;
  }
  if (send.status == 0) {
    // A note that shaped a transfer which got no reply may be what kept it from the service: the service may speak
    // otherwise now. Dropped, the next transfer offers HTTP/2 and reads libcurl's reports, and learns anew.
    if (code != CURLE_OK && transfer.followed) {
      const std::string origin = origins_.of(transfer.spec.url);
      const auto known = hostProtocols_.find(origin);
      if (known != hostProtocols_.end() && known->second == *transfer.followed) {
        hostProtocols_.erase(known);
        beginUnsentAgain(origin, *transfer.followed);
      }
    }
    return;
  }
  long version = 0;
  if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
  if (version == CURL_HTTP_VERSION_2_0 && transfer.followed == HostProtocol::answersHttp1) {
    // It took up HTTP/2 after all: its reports are worth reading again.
    const auto known = hostProtocols_.find(origins_.of(transfer.spec.url));
    if (known != hostProtocols_.end() && known->second == HostProtocol::answersHttp1) hostProtocols_.erase(known);
  } else if ((version == CURL_HTTP_VERSION_1_1 || version == CURL_HTTP_VERSION_1_0) && transfer.readsReports) {
    hostProtocols_.emplace(origins_.of(transfer.spec.url), HostProtocol::answersHttp1);
  }
}

void CurlTransferLoop::beginUnsentAgain(const std::string& origin, HostProtocol dropped) {
  // Transfers that went by the note and have sent nothing yet start afresh, as the next one would. One that read no
  // reports would otherwise share a connection with those that do, and may be the one to read what the service says
  // of it (a GOAWAY), which then nobody hears of.
  std::vector<CURL*> unsent;
  for (const auto& [easy, transfer] : active_) {
    if (transfer->sends == 0 && transfer->followed == dropped && origins_.of(transfer->spec.url) == origin) {
      unsent.push_back(easy);
    }
  }
  for (CURL* easy : unsent) {
    const auto found = active_.find(easy);
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_.get(), easy);
    again(std::move(transfer));
  }
}

bool CurlTransferLoop::mayRestart(const Transfer& transfer, CURLcode code) {
  // libcurl 7.88 fails a stream left out of a GOAWAY with CURLE_HTTP2 where its connection has nothing else to do,
  // instead of sending it again as it does other refused streams. Any failure of a send proven unprocessed may go
  // again; not one that libcurl met while it looked for a connection to send again on (that is the connection's
  // failure, for the caller to decide on), nor a stopped send, nor one that ran out of time.
  return code != CURLE_OK && code != CURLE_ABORTED_BY_CALLBACK && code != CURLE_OPERATION_TIMEDOUT &&
         transfer.connection.has_value() && transfer.mayGoAgain();
}

void CurlTransferLoop::follow(std::unique_ptr<Transfer> transfer, long status, std::string location) {
  if (transfer->redirectsLeft == 0) {
    complete(std::move(transfer), CURLE_TOO_MANY_REDIRECTS,
             "the service redirected the request more than " + std::to_string(kMaxRedirects) + " times");
    return;
  }
  if (!transfer->firstOrigin) transfer->firstOrigin = origins_.of(transfer->spec.url);
  // Never to plain HTTP: the caller's headers would follow the request there in the clear.
  if (!origins_.of(location).starts_with("https://")) {
    complete(std::move(transfer), CURLE_UNSUPPORTED_PROTOCOL,
             "the service redirected the request to a URL that is not https, which is not followed");
    return;
  }
  // As libcurl's own redirects: 301, 302 and 303 turn a POST into a GET, the others keep the method and the body.
  if (status == 301 || status == 302 || status == 303) transfer->asGet = true;
  transfer->spec.url = std::move(location);
  transfer->redirectsLeft -= 1;
  again(std::move(transfer));
}

void CurlTransferLoop::again(std::unique_ptr<Transfer> transfer) {
  auto remaining = transfer->spec.resourceTimeout;
  if (remaining.count() > 0) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - transfer->started);
    remaining = std::max(remaining - spent, std::chrono::milliseconds(1));
  }
  transfer->awaitingReply = false;
  transfer->connection.reset();
  transfer->sends = 0;
  transfer->send = {};
  transfer->refusalReportsStale = false;  // a new handle
  transfer->connectsAtSend = 0;
  transfer->response.clear();
  transfer->errorBuffer[0] = '\0';
  transfer->uploaded = 0;
  transfer->downloaded = 0;
  begin(std::move(transfer), remaining);
}

std::optional<SteadyClock::time_point> CurlTransferLoop::expireIdleTransfers() {
  const auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> earliest;
  std::vector<std::pair<CURL*, std::chrono::milliseconds>> expired;
  for (const auto& [easy, transfer] : active_) {
    const auto idle = transfer->spec.idleTimeout;
    if (idle.count() <= 0) continue;
    const auto deadline = transfer->lastActivity + idle;
    if (deadline <= now) {
      expired.emplace_back(easy, idle);
    } else if (!earliest || deadline < *earliest) {
      earliest = deadline;
    }
  }
  for (const auto& [easy, idle] : expired) {
    finish(easy, CURLE_OPERATION_TIMEDOUT,
           "nothing sent or received for " + std::to_string(idle.count()) + " milliseconds");
  }
  return earliest;
}

int CurlTransferLoop::onProgress(void* data, curl_off_t /*downloadTotal*/, curl_off_t downloaded,
                                 curl_off_t /*uploadTotal*/, curl_off_t uploaded) noexcept {
  auto* transfer = static_cast<Transfer*>(data);
  // A send again that onSend() would stop need not cost a whole connection: libcurl reports progress at the end of
  // the pass in which it connects for it, as a rule before its TLS handshake is through, and the transfer ends there.
  // (A kept-alive connection takes it to onSend() in that pass.)
  if (transfer->sends > 0 && !transfer->mayGoAgain()) {
    long connects = 0;
    if (curl_easy_getinfo(transfer->easy.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
        connects > transfer->connectsAtSend) {
      transfer->sendStopped = true;
      return 1;  // curl ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
  }
  if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
    transfer->downloaded = downloaded;
    transfer->uploaded = uploaded;
    transfer->lastActivity = SteadyClock::now();
  }
  return 0;
}

std::size_t CurlTransferLoop::onHeader(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  const std::string_view line(data, size * count);
  // A status line ("HTTP/1.1 307 Temporary Redirect", "HTTP/2 200") begins each reply, interim ones too.
  if (line.substr(0, 5) == "HTTP/") {
    long status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    transfer->send.status = std::max(status, 1L);  // a reply came, even one whose status does not read
  }
  transfer->lastActivity = SteadyClock::now();
  return size * count;
}

std::size_t CurlTransferLoop::onBody(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  const std::size_t limit = transfer->spec.maximumResponseBytes;
  if (limit > 0 && bytes > limit - std::min(limit, transfer->response.size())) {
    transfer->replyTooLarge = true;
    return 0;  // less than was given: curl ends the transfer with a write error and reads no more
  }
  try {
    transfer->response.append(data, bytes);
  } catch (...) {  // nothing may unwind through libcurl: the transfer fails instead
    transfer->outOfMemory = true;
    return 0;
  }
  transfer->lastActivity = SteadyClock::now();
  return bytes;
}

int CurlTransferLoop::onSend(void* target, char* /*peerAddress*/, char* /*localAddress*/, int /*peerPort*/,
                             int /*localPort*/) noexcept {
  auto* transfer = static_cast<Transfer*>(target);
  // Called once libcurl has a connection for the send, in a pass that may have connected it.
  transfer->loop->mayHaveConnected_ = true;
  // The loop follows redirects itself, each on a new handle, so libcurl sends a request again within one handle
  // only where it got no reply and gave the connection up: a refused HTTP/2 stream, a stream reset with
  // HTTP_1_1_REQUIRED, but just as well a kept-alive connection that died after the peer had acted on the request.
  // Only a send again that libcurl's reports prove unprocessed may go; any other is stopped, failing the attempt for
  // its caller to decide on.
  if (transfer->sends > 0) {
    if (!transfer->mayGoAgain()) {
      transfer->sendStopped = true;
      return CURL_PREREQFUNC_ABORT;
    }
    transfer->unprocessedResends += 1;
    if (!transfer->send.refused) transfer->refusalReportsStale = true;
  }
  transfer->sends += 1;
  transfer->send = {};
  transfer->send.connection = transfer->connection;
  curl_easy_getinfo(transfer->easy.get(), CURLINFO_NUM_CONNECTS, &transfer->connectsAtSend);
  transfer->awaitingReply = true;
  return CURL_PREREQFUNC_OK;
}

int CurlTransferLoop::onDebug(CURL* /*easy*/, curl_infotype type, char* data, std::size_t size,
                              void* target) noexcept {
  if (type != CURLINFO_TEXT) return 0;
  if (const auto report = parseCurlReport({data, size})) {
    auto* transfer = static_cast<Transfer*>(target);
    transfer->loop->take(*transfer, *report);
  }
  return 0;
}

void CurlTransferLoop::take(Transfer& reporter, const CurlReport& report) noexcept {
  switch (report.kind) {
    case CurlReport::Kind::connected:
    case CurlReport::Kind::reusing:
      reporter.connection = report.connection;
      break;
    case CurlReport::Kind::anotherRequest:
      reporter.connection.reset();
      reporter.awaitingReply = false;
      mayHaveConnected_ = true;
      break;
    case CurlReport::Kind::stream:
      if (reporter.sends > 0) reporter.send.stream = report.stream;
      break;
    case CurlReport::Kind::refusedStream:
      reporter.send.refused = true;
      break;
    case CurlReport::Kind::http1Required:
      reporter.send.http1Required = true;
      break;
    case CurlReport::Kind::goaway: {
      // libcurl reports a GOAWAY through whichever transfer read it from the connection. One that is looking for a
      // connection may read it from an idle one that carries no request of this loop's, and is on none itself.
      if (!reporter.connection) break;
      const auto apply = [&](Transfer& transfer) {
        SendReport& send = transfer.send;
        if (transfer.sends == 0 || send.connection != reporter.connection) return;
        if (send.goawayError.value_or(0) == 0) send.goawayError = report.error;
        send.goawayLastStream = std::min(send.goawayLastStream.value_or(report.stream), report.stream);
      };
      apply(reporter);  // it may be on its way out of active_
      for (auto& [easy, transfer] : active_) {
        if (transfer.get() != &reporter) apply(*transfer);
      }
      break;
    }
  }
}

}  // namespace telvo::platform::detail
