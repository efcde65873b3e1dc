#pragma once

#include <TelvoAds/platform/http/CurlHandles.h>
#include <TelvoAds/platform/http/ServiceOrigin.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
/// Sends. The loop carries out the resends HttpSession states, where the full account stands: a handle sends its
/// request once; within an attempt only a redirect and an HTTP/2 stream proven unprocessed go again. The loop follows
/// redirects itself, each on a new handle (as libcurl would: to https only, 301, 302 and 303 turning a POST into a
/// GET, credentials kept from other origins), so that each hop speaks what its own service speaks. A
/// CURLOPT_PREREQFUNCTION (onSend()) rules on every send libcurl makes within a handle and stops any other, failing
/// the transfer; the proofs come from libcurl's verbose text (CURLOPT_VERBOSE with a CURLOPT_DEBUGFUNCTION, read by
/// parseCurlReport()), tied to the connection it names. Where libcurl fails a proven request rather than send it
/// again (7.88 fails a stream left out of a GOAWAY with CURLE_HTTP2 when its connection has nothing else to do), the
/// loop sends it again itself on a new handle, within what is left of the attempt's time.
///
/// What services speak. By origin (serviceOrigin(): what libcurl connects to), the loop remembers a service that
/// answered over HTTP/1.1 (its transfers read no verbose text) and one that asked for HTTP/1.1 with
/// HTTP_1_1_REQUIRED, in a stream reset or a GOAWAY (libcurl's verbose text tells both): its transfers ask for
/// HTTP/1.1 only. Neither note may lock a service out: a transfer that went by a note and got no
/// reply drops it, so the next one (and any that went by it and has sent nothing yet) offers HTTP/2 and reads the
/// reports again, and learns what the service speaks now.
///
/// A reply body longer than its TransferSpec allows fails the transfer (CURLE_FILESIZE_EXCEEDED) and is not read
/// further; one that cannot be kept for want of memory fails it (CURLE_OUT_OF_MEMORY). No exception leaves a libcurl
/// callback. With nothing in flight the I/O thread sleeps until work arrives; while every transfer awaits its reply
/// it sleeps until curl has something to do; after a curl pass in which a transfer may have started or connected it
/// runs curl again within 100 ms (libcurl 7.88 can lose a timer in such a pass).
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
  /// Transfers started so far that read libcurl's verbose text, for tests and benchmarks. Any thread.
  std::size_t reportingTransfers() const noexcept { return reportingTransfers_.load(std::memory_order_relaxed); }

 private:
  struct Transfer;
  struct SendReport;
  /// What a service's replies told of the protocol it speaks.
  enum class HostProtocol {
    answersHttp1,   ///< it took up HTTP/1.1 by ALPN: still offered HTTP/2, but its transfers read no reports
    requiresHttp1,  ///< it asked for HTTP/1.1 with HTTP_1_1_REQUIRED: spoken to over HTTP/1.1 only
  };

  /// Sets up the share and multi handles and starts the I/O thread, once; false when curl cannot be set up.
  /// mutex_ held.
  bool setUpLocked();
  void run();
  /// Ends `transfer` with the failure `code` and `errorText`.
  static void complete(std::unique_ptr<Transfer> transfer, CURLcode code, std::string errorText);
  /// Starts `transfer` on a new easy handle, its whole attempt limited to `resourceTimeout` (0: none); false, with
  /// its `done` called, when curl cannot start it.
  bool begin(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds resourceTimeout);
  /// Starts `transfer` again on a new handle, within what is left of its attempt's time.
  void again(std::unique_ptr<Transfer> transfer);
  /// Whether `transfer`, failed with `code`, is to be sent again: its last send is proven unprocessed.
  static bool mayRestart(const Transfer& transfer, CURLcode code);
  /// Sends `transfer`, answered with the redirect `status`, on to `location`.
  void follow(std::unique_ptr<Transfer> transfer, long status, std::string location);
  /// What a failed `transfer` says of its failure `code`.
  static std::string failureText(const Transfer& transfer, CURLcode code);
  /// Keeps what the service `transfer` reached, ending with `code`, said of the protocol it speaks.
  void learnHostProtocol(const Transfer& transfer, CURLcode code);
  /// Starts every transfer to `origin` that went by its `dropped` note and has sent nothing again, on a new handle.
  void beginUnsentAgain(const std::string& origin, HostProtocol dropped);
  void finish(CURL* easy, CURLcode code, std::string idleMessage = {});
  std::optional<std::chrono::steady_clock::time_point> expireIdleTransfers();
  /// Takes in what libcurl reported of `reporter`'s request.
  void take(Transfer& reporter, const CurlReport& report) noexcept;

  static int onProgress(void* data, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                        curl_off_t uploaded) noexcept;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* transfer) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* transfer) noexcept;
  static int onSend(void* transfer, char* peerAddress, char* localAddress, int peerPort, int localPort) noexcept;
  static int onDebug(CURL* easy, curl_infotype type, char* data, std::size_t size, void* transfer) noexcept;

  const TransferLoopSettings settings_;
  // HTTP/2 is offered: asked for, and spoken by libcurl as far as it says. Without it nothing is ever sent again but
  // redirects. Cleared for good by the first transfer whose libcurl refuses HTTP/2 after all. I/O thread only.
  bool http2_;
  // libcurl's TLS is OpenSSL, whose context a transfer may adjust.
  const bool openSsl_;

  std::mutex mutex_;  // guards inbox_, stopping_ and the set-up; the handles and thread_ are fixed once set up
  std::vector<std::unique_ptr<Transfer>> inbox_;
  bool stopping_ = false;
  enum class SetUp { notYet, ready, failed } setUp_ = SetUp::notYet;
  CurlShare share_;
  CurlMulti multi_;
  CurlSlist connectTo_;

  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // I/O thread only
  // By serviceOrigin(), for the life of the loop. I/O thread only.
  std::unordered_map<std::string, HostProtocol> hostProtocols_;
  ServiceOrigins origins_;  // I/O thread only
  // A transfer may have started or connected in the current curl pass. I/O thread only.
  bool mayHaveConnected_ = false;
  std::atomic<std::size_t> reportingTransfers_{0};
  std::thread thread_;
};

}  // namespace telvo::platform::detail
