#pragma once

#include <TelvoAds/platform/http/CurlHandles.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace telvo::platform::detail {

struct CurlReport;

/// One attempt for the loop to carry out: everything libcurl needs, already validated.
struct TransferSpec {
  std::string url;
  /// Complete header lines ("Name: value", "Name;" for an empty value, "Name:" to suppress a default).
  std::vector<std::string> headerLines;
  std::string body;
  /// Longest time for the whole attempt, 0: none.
  std::chrono::milliseconds resourceTimeout{0};
  /// Longest time without sending or receiving, 0: none.
  std::chrono::milliseconds idleTimeout{0};
  /// Most bytes of the reply body, 0: no limit.
  std::size_t maximumResponseBytes = 0;
};

/// How an attempt ended below the HTTP layer's interpretation.
struct TransferResult {
  CURLcode code = CURLE_OK;
  /// The last reply's status, 0 when none came.
  long status = 0;
  std::string body;
  /// curl's message for a failure, or the loop's own for an idle time-out.
  std::string errorText;
};

/// Fixed settings that apply to every transfer of a loop.
struct TransferLoopSettings {
  std::optional<std::string> trustedCertificatesFile;
  /// CURLOPT_CONNECT_TO entries.
  std::vector<std::string> connectTo;
  /// Offer HTTP/2 by ALPN where libcurl speaks it. Without it, or with a libcurl built without HTTP/2, every
  /// transfer speaks HTTP/1.1.
  bool offerHttp2 = true;
};

/// One curl multi handle driven by one I/O thread of its own. Transfers share the multi's connection pool and one
/// TLS session cache, so connections are kept alive and reused. Every curl handle is touched only by the I/O thread
/// (and by stop() once it has joined it). TLS peer and host verification are always on. HTTP/2 is offered by ALPN
/// where libcurl speaks it (see TransferLoopSettings::offerHttp2), HTTP/1.1 is spoken otherwise.
///
/// Sends. A transfer sends its request once. HTTP/1.1 writes a small request, head and body, in one write; HTTP/2
/// as libcurl 7.88 does, the HEADERS frame and the DATA frame in a write each. libcurl sends a request again on its
/// own to follow a redirect, which the loop lets it do, and, with no reply, whenever the connection failed under
/// it; the service may have acted on such a request, so the loop lets it go again only where libcurl's own reports
/// prove the service never processed it:
/// - the service's GOAWAY with NO_ERROR named a last stream below the request's stream, on the same connection;
/// - libcurl reported the stream refused (REFUSED_STREAM), which it does only on a connection the transfer opened;
/// - the service reset the stream with HTTP_1_1_REQUIRED, and libcurl sends it again over HTTP/1.1.
/// libcurl 7.88 states these facts only in its informational text, which the loop reads (CURLOPT_VERBOSE with a
/// CURLOPT_DEBUGFUNCTION) and ties to the connection it names; wording it does not recognise proves nothing.
/// Where libcurl fails such a proven request rather than sending it again (7.88 fails a stream left out of a
/// GOAWAY with CURLE_HTTP2 when its connection has nothing else to do), the loop sends it again itself on a new
/// handle, within what is left of the attempt's time. At most 5 sends again per transfer; the sixth proven refusal
/// fails it. Everything else fails the transfer: a connection that closed or was reset after the request went out
/// and before any reply (CURLE_GOT_NOTHING where libcurl would have sent it again), a stream reset with an error, a
/// GOAWAY carrying an error code. A refused stream on a kept-alive connection is among them, as libcurl 7.88 reports
/// it exactly as a processed request whose connection died.
///
/// A reply body longer than its TransferSpec allows fails the transfer (CURLE_FILESIZE_EXCEEDED) and is not read
/// further. With nothing in flight the I/O thread sleeps until work arrives; with transfers in flight it runs curl at
/// least every 100 ms.
///
/// The multi handle and the I/O thread are set up by the first start(), not by the constructor: a session is made on
/// the host's main thread at start-up, while its first transfer is started from one of its queues.
class CurlTransferLoop {
 public:
  using Done = std::function<void(TransferResult)>;

  /// Keeps the settings and makes sure curl's process-wide state is set up; no handle or thread is made yet.
  explicit CurlTransferLoop(TransferLoopSettings settings);
  /// Stops the loop (see stop()).
  ~CurlTransferLoop();

  CurlTransferLoop(const CurlTransferLoop&) = delete;
  CurlTransferLoop& operator=(const CurlTransferLoop&) = delete;

  /// Queues a transfer, setting the loop up first if this is the first one; `done` runs once on the I/O thread when
  /// it ends (at once on the caller's thread, with CURLE_FAILED_INIT, when curl cannot be set up). After stop() the
  /// transfer is dropped and `done` never runs. Any thread.
  void start(TransferSpec spec, Done done);
  /// Ends the I/O thread and drops every transfer still queued or running without calling its `done`. Blocks until
  /// the thread has ended; never call it from a `done`. Idempotent.
  void stop();

 private:
  struct Transfer;
  struct SendReport;

  /// Sets up the share and multi handles and starts the I/O thread, once; false when curl cannot be set up.
  /// mutex_ held.
  bool setUpLocked();
  void run();
  bool add(std::unique_ptr<Transfer> transfer);
  /// Starts `transfer` on a new easy handle, its whole attempt limited to `resourceTimeout` (0: none); false, with
  /// its `done` called, when curl cannot start it.
  bool begin(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds resourceTimeout);
  /// Whether `transfer`, failed with `code`, is to be sent again by restart(): its last send is proven unprocessed.
  static bool mayRestart(const Transfer& transfer, CURLcode code);
  /// What a failed `transfer` says of its failure `code`.
  static std::string failureText(const Transfer& transfer, CURLcode code);
  /// Sends a proven unprocessed request again on a new handle, within what is left of its attempt's time.
  void restart(std::unique_ptr<Transfer> transfer);
  void finish(CURL* easy, CURLcode code, std::string idleMessage = {});
  std::optional<std::chrono::steady_clock::time_point> expireIdleTransfers();
  /// Takes in what libcurl reported of `reporter`'s request.
  void take(Transfer& reporter, const CurlReport& report);

  static int onProgress(void* data, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                        curl_off_t uploaded);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* transfer);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* transfer);
  static int onSend(void* transfer, char* peerAddress, char* localAddress, int peerPort, int localPort);
  static int onDebug(CURL* easy, curl_infotype type, char* data, std::size_t size, void* transfer);

  const TransferLoopSettings settings_;
  // HTTP/2 is offered: asked for, and spoken by libcurl as far as it says. Without it nothing is ever sent again but
  // redirects. Cleared for good by the first transfer whose libcurl refuses HTTP/2 after all. I/O thread only.
  bool http2_;

  std::mutex mutex_;  // guards inbox_, stopping_ and the set-up; the handles and thread_ are fixed once set up
  std::vector<std::unique_ptr<Transfer>> inbox_;
  bool stopping_ = false;
  enum class SetUp { notYet, ready, failed } setUp_ = SetUp::notYet;
  CurlShare share_;
  CurlMulti multi_;
  CurlSlist connectTo_;

  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // I/O thread only
  std::thread thread_;
};

}  // namespace telvo::platform::detail
