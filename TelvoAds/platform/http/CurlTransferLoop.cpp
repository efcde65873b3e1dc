#include <TelvoAds/platform/http/CurlTransferLoop.h>

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace telvo::platform::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

// As many parallel connections to one host as the mobile platform opens; further transfers wait for one.
constexpr long kMaxConnectionsPerHost = 6;
constexpr long kMaxRedirects = 16;
// With nothing due, the I/O thread sleeps until curl_multi_wakeup() or one of curl's own timers ends the poll.
constexpr int kPollUntilWoken = std::numeric_limits<int>::max();
// A refused stream is sent again at most this often in one transfer, then the transfer fails: libcurl's own bound,
// kept across the transfer's restarts too.
constexpr int kMostRefusedResends = 5;

// Whether the connection `easy` is about to send on agreed on HTTP/2 by ALPN (curl speaks it only over TLS here).
bool negotiatedHttp2(CURL* easy) {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
      tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

}  // namespace

struct CurlTransferLoop::Transfer {
  TransferSpec spec;
  Done done;
  CurlEasy easy;
  CurlSlist headers;
  std::string response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SteadyClock::time_point started;
  SteadyClock::time_point lastActivity;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  bool sent = false;
  // A reply (a status line or header) came since the last send: a further send now follows a redirect.
  bool replySinceSend = false;
  // The last send went over HTTP/2, where libcurl sends a request again only for a stream the peer refused.
  bool lastSendOverHttp2 = false;
  int refusedStreams = 0;  // sends again of refused HTTP/2 streams, by libcurl or by restart()
  bool lostResendStopped = false;
  bool replyTooLarge = false;
};

CurlTransferLoop::CurlTransferLoop(TransferLoopSettings settings) : settings_(std::move(settings)) {
  // curl's process-wide set-up (OpenSSL's among it) stays on the constructing thread: run on a queue, it could
  // still be under way while the process exits and tears OpenSSL down.
  ensureCurlGlobalInit();
}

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
  TransferResult failed;
  failed.code = CURLE_FAILED_INIT;
  failed.errorText = "the HTTP client could not be set up";
  transfer->done(std::move(failed));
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
    for (auto& transfer : incoming) add(std::move(transfer));

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &pending)) {
      if (message->msg == CURLMSG_DONE) {
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        finish(easy, code);
      }
    }

    int pollMilliseconds = kPollUntilWoken;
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

bool CurlTransferLoop::add(std::unique_ptr<Transfer> transfer) {
  transfer->started = SteadyClock::now();
  const auto resourceTimeout = transfer->spec.resourceTimeout;
  return begin(std::move(transfer), resourceTimeout);
}

bool CurlTransferLoop::begin(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds resourceTimeout) {
  const auto fail = [&transfer](CURLcode code, const char* what) {
    TransferResult failed;
    failed.code = code;
    failed.errorText = what;
    Done done = std::move(transfer->done);
    transfer.reset();
    done(std::move(failed));
    return false;
  };

  transfer->easy.reset(curl_easy_init());
  transfer->headers.reset();
  if (transfer->easy == nullptr) return fail(CURLE_OUT_OF_MEMORY, "could not create a transfer");
  for (const std::string& line : transfer->spec.headerLines) {
    if (!appendLine(transfer->headers, line.c_str())) return fail(CURLE_OUT_OF_MEMORY, "could not add a header");
  }

  CURL* easy = transfer->easy.get();
  Transfer* self = transfer.get();
  const TransferSpec& spec = transfer->spec;
  CURLcode code = CURLE_OK;
  const auto set = [&code, easy](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, self->errorBuffer);
  set(CURLOPT_URL, spec.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may not downgrade to plain HTTP: the caller's headers (credentials among them) would follow it.
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // HTTP/2 where the service offers it by ALPN, HTTP/1.1 otherwise. A burst waits for the connection being made to
  // say whether it carries streams, rather than opening one connection per request.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_POST, 1L);
  // From memory, so that a small request leaves in one write with its head; onSend() rules on every send.
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
  set(CURLOPT_POSTFIELDS, spec.body.data());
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
  if (code != CURLE_OK) return fail(code, "could not configure the transfer");

  if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) return fail(CURLE_FAILED_INIT, "could not start the transfer");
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
  if (idleMessage.empty() && isUnsentRefusal(*transfer, code)) {
    restart(std::move(transfer));
    return;
  }

  TransferResult result;
  result.code = code;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  result.body = std::move(transfer->response);
  if (!idleMessage.empty()) {
    result.errorText = std::move(idleMessage);
  } else if (transfer->replyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    // onBody() stops the transfer through a write error; the cause is the size.
    result.code = CURLE_FILESIZE_EXCEEDED;
    result.errorText = "the reply is larger than " + std::to_string(transfer->spec.maximumResponseBytes) + " bytes";
    result.body.clear();
  } else if (transfer->lostResendStopped && code == CURLE_ABORTED_BY_CALLBACK) {
    // As a connection that closes with nothing is told by curl; the send that was stopped is the kit's doing.
    result.code = CURLE_GOT_NOTHING;
    result.errorText = "the connection closed after the request was sent, before any reply";
  } else if (transfer->refusedStreams >= kMostRefusedResends && code != CURLE_OK) {
    // curl tells its give-up as a dead connection, and the others are the kit's: say what happened.
    result.errorText = "the service refused the request's stream " + std::to_string(transfer->refusedStreams + 1) +
                       " times without processing it";
  } else if (code != CURLE_OK) {
    result.errorText = transfer->errorBuffer[0] != '\0' ? transfer->errorBuffer : curl_easy_strerror(code);
  }
  Done done = std::move(transfer->done);
  transfer.reset();
  done(std::move(result));
}

bool CurlTransferLoop::isUnsentRefusal(const Transfer& transfer, CURLcode code) {
  // libcurl 7.88 fails a stream that an ending HTTP/2 connection refused or never sent (above the last stream of
  // the peer's GOAWAY) with CURLE_HTTP2 and no text, where it should send it again as it does other refused
  // streams. Any failure the peer could have caused after processing the stream comes with a text of curl's.
  return code == CURLE_HTTP2 && transfer.errorBuffer[0] == '\0' && transfer.lastSendOverHttp2 &&
         !transfer.replySinceSend && transfer.refusedStreams < kMostRefusedResends;
}

void CurlTransferLoop::restart(std::unique_ptr<Transfer> transfer) {
  auto remaining = transfer->spec.resourceTimeout;
  if (remaining.count() > 0) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - transfer->started);
    remaining = std::max(remaining - spent, std::chrono::milliseconds(1));
  }
  transfer->refusedStreams += 1;
  transfer->sent = false;  // the next send is this refusal's, already counted
  transfer->replySinceSend = false;
  transfer->lastSendOverHttp2 = false;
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
                                 curl_off_t /*uploadTotal*/, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(data);
  if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
    transfer->downloaded = downloaded;
    transfer->uploaded = uploaded;
    transfer->lastActivity = SteadyClock::now();
  }
  return 0;
}

std::size_t CurlTransferLoop::onHeader(char* /*data*/, std::size_t size, std::size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  transfer->replySinceSend = true;
  transfer->lastActivity = SteadyClock::now();
  return size * count;
}

std::size_t CurlTransferLoop::onBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  const std::size_t limit = transfer->spec.maximumResponseBytes;
  if (limit > 0 && bytes > limit - std::min(limit, transfer->response.size())) {
    transfer->replyTooLarge = true;
    return 0;  // less than was given: curl ends the transfer with a write error and reads no more
  }
  transfer->response.append(data, bytes);
  transfer->lastActivity = SteadyClock::now();
  return bytes;
}

int CurlTransferLoop::onSend(void* target, char* /*peerAddress*/, char* /*localAddress*/, int /*peerPort*/,
                             int /*localPort*/) {
  auto* transfer = static_cast<Transfer*>(target);
  // curl sends a request again within one transfer to follow a redirect (a reply came first), for an HTTP/2
  // stream the peer refused or left out of a GOAWAY (never processed, so safe to send again), or, with no reply at
  // all, on a new connection after a kept-alive one died or was reset. The last is a send that no retry decision
  // counted, and the peer may have acted on the first: refuse it, failing this attempt instead.
  if (transfer->sent && !transfer->replySinceSend) {
    // On HTTP/2 libcurl also sends again after a connection reset or a TLS failure, which it reports first; a
    // refused stream it takes without a word.
    if (!transfer->lastSendOverHttp2 || transfer->errorBuffer[0] != '\0') {
      transfer->lostResendStopped = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (transfer->refusedStreams >= kMostRefusedResends) return CURL_PREREQFUNC_ABORT;
    transfer->refusedStreams += 1;
  }
  transfer->sent = true;
  transfer->replySinceSend = false;
  transfer->lastSendOverHttp2 = negotiatedHttp2(transfer->easy.get());
  return CURL_PREREQFUNC_OK;
}

}  // namespace telvo::platform::detail
