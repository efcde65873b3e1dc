#pragma once

#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/http/DataRequest.h>
#include <TelvoAds/platform/http/HttpError.h>
#include <TelvoAds/platform/http/HttpHeaders.h>
#include <TelvoAds/platform/http/HttpRequest.h>
#include <TelvoAds/platform/http/RequestInterceptor.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telvo::platform {

class DispatchQueue;

/// The parameters of a request, written as one compact JSON object for the body.
using HttpParameters = std::map<std::string, nlohmann::json>;

namespace detail {
class SessionCore;
}

/// An HTTP client session on libcurl. One curl multi handle driven by one I/O thread of the session's own carries
/// every attempt; connections (and TLS sessions) are kept alive and reused, at most six at a time per host; TLS peer
/// and host verification are always on. Adapting happens on the request queue, decoding on the serialization queue,
/// retry decisions and the waits before retries on the root queue, and each request's outcome is delivered once on
/// the queue its caller names (within the decoding task when that is the same queue). A reply is handed straight
/// from the I/O thread to decoding, so a request takes as few thread hand-offs as these queues allow.
///
/// On the wire an attempt carries the caller's headers, "Content-Type: application/json" when the caller set no
/// content type, and what HTTP itself needs ("Host" or HTTP/2's ":authority", "Content-Length"); curl's default
/// "Accept" and "Expect" are suppressed. HTTP/2 is spoken where the service offers it by ALPN and libcurl speaks it,
/// HTTP/1.1 otherwise. A request with a small body leaves in one write on HTTP/1.1; on HTTP/2 libcurl 7.88 writes
/// the HEADERS and the DATA frame separately. Redirects are followed as libcurl follows them: to https only, at most
/// 16 in an attempt, 301, 302 and 303 turning a POST into a GET, "Authorization" and "Cookie" sent to the origin the
/// request was made for and to no other; each hop speaks what its own service speaks.
///
/// Resends. Each attempt sends its request once and the retry hook decides every further attempt: the service never
/// sees one attempt twice. Within an attempt a request goes again only where the service cannot have acted on it:
/// - to follow a redirect, to the new location (with the same body after a 307 or 308);
/// - over HTTP/2, where RFC 9113 (§8.7) promises the stream unprocessed and libcurl's own reports prove it: a stream
///   above the last stream of a GOAWAY with NO_ERROR on its connection, and a stream refused with REFUSED_STREAM on a
///   connection the attempt opened and no other request has joined. It goes again at once, at most 5 times in one
///   attempt; the sixth time fails the attempt.
/// libcurl 7.88 states these facts only in its verbose text, which the session reads from services that may speak
/// HTTP/2; wording it does not know proves nothing. Over HTTP/1.1 nothing it says proves anything, so a service that
/// has answered over HTTP/1.1 is spared the text (and its cost).
///
/// The session trusts a GOAWAY's last stream and a REFUSED_STREAM as RFC 9113 defines them. A service that breaks
/// either promise has a query it may have processed sent again: one that sends a stream's reply and then a
/// GOAWAY(NO_ERROR) leaving that stream out (libcurl 7.88 holds the reply back until the stream ends), or one that
/// sends a reply's HEADERS and then REFUSED_STREAM where both arrive in one read (libcurl 7.88 drops the HEADERS and
/// reports a clean refusal). Nothing libcurl 7.88 tells sets these apart from the promises kept.
///
/// Everything else the service may have processed fails the attempt, a transport failure for the retry hook with a
/// text that says what happened: a connection closed or reset after the request went out and before any reply, a
/// stream reset with an error code, a GOAWAY with an error code (ENHANCE_YOUR_CALM, say). Among them:
/// - HTTP_1_1_REQUIRED, in a stream reset (which may come after the service began its reply) or in a GOAWAY; from
///   then on the session speaks HTTP/1.1 to that service, so only the first attempt pays. A service is known by what
///   libcurl connects to: scheme, host and port as libcurl's URL parser normalises them. The note never locks a
///   service out: an attempt that went by it and got no reply drops it, and the next attempt offers HTTP/2 and reads
///   libcurl's reports again. So a service that asks for HTTP/1.1 after it answered over HTTP/1.1 (when its reports
///   were not read) costs two failed attempts, and one that stops speaking HTTP/1.1 costs one. libcurl 7.88 tells
///   nothing of a stream reset with HTTP_1_1_REQUIRED that it reads together with the end of a connection other
///   requests have used: it takes the connection for dead, and nothing is learnt from that attempt;
/// - two refusals that libcurl 7.88 reports exactly as it reports a stream the service may have processed, so that
///   nothing proves them: a stream refused on a connection another request has used (kept alive, or joined while this
///   request was on it), which it tells as a dead connection, and a stream refused under a GOAWAY whose last stream
///   includes it, which it tells as a reset. Each costs a failed attempt and the retry wait.
/// So an ad query the service may have processed is sent once for each attempt the retry policy allows, but where a
/// service breaks RFC 9113's promises as above. A reply body longer than the configuration's maximumResponseBytes
/// fails the attempt as a transport failure and is not read further.
///
/// Destroying the session stops the I/O thread (joining it) and completes every request still in flight with a
/// `cancelled` error on its delivery queue; retries waiting on the root queue are dropped then.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  struct Private {};

 public:
  /// A new session. Null queues are replaced: the root and request queues by serial queues of the session's own,
  /// the serialization queue by the request queue. The interceptor may be null (no adapting, no retries).
  static std::shared_ptr<HttpSession> create(SessionConfiguration configuration,
                                             std::shared_ptr<DispatchQueue> rootQueue,
                                             std::shared_ptr<DispatchQueue> requestQueue,
                                             std::shared_ptr<DispatchQueue> serializationQueue,
                                             std::shared_ptr<RequestInterceptor> interceptor);

  /// Use create().
  HttpSession(Private, std::shared_ptr<detail::SessionCore> core);
  /// Cancels what is in flight (see the class comment). Any thread but a delivery of this session's requests that
  /// would wait for itself; never blocks on the queues.
  ~HttpSession();

  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Builds a request on the calling thread: `url` (http or https, with a host), `method`, the body `parameters` as
  /// compact JSON (slashes escaped), the caller's `headers` plus "Content-Type: application/json" unless one is set.
  /// Nothing is sent until DataRequest::responseDecodable(). A URL that is not such, a header that is not well
  /// formed (a name that is not a token, a value with a line break or NUL), or parameters that cannot be written give
  /// a DataRequest that fails at once when its reply handling is attached. Any thread.
  DataRequest request(const Url& url, HttpMethod method, HttpParameters parameters, HttpHeaders headers = {});
  /// As above, with `url` parsed from text first; text that does not parse fails the same way.
  DataRequest request(std::string_view url, HttpMethod method, HttpParameters parameters, HttpHeaders headers = {});

  const SessionConfiguration& configuration() const noexcept;
  const std::shared_ptr<DispatchQueue>& rootQueue() const noexcept;
  const std::shared_ptr<DispatchQueue>& requestQueue() const noexcept;
  const std::shared_ptr<DispatchQueue>& serializationQueue() const noexcept;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace telvo::platform
