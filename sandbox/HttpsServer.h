#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include <sandbox/Http2ErrorFrames.h>
#include <sandbox/HttpVersion.h>

namespace telvo::sandbox {

/// A request as it came over the wire.
struct HttpsRequest {
  /// The HTTP version the connection speaks.
  HttpVersion version = HttpVersion::http1_1;
  /// The request line's method, or ":method" on HTTP/2.
  std::string method;
  /// The request target without its query ("/graphql"); from ":path" on HTTP/2.
  std::string path;
  /// The Host header's value on HTTP/1.1; ":authority" on HTTP/2 (or its Host header when it sent none).
  std::string authority;
  /// The TLS connection it came over: the server numbers them from 1 in the order their handshakes completed.
  std::size_t connection = 0;
  /// Regular header fields in the order received, names as spelled by the client (lower case on HTTP/2, which has
  /// no other), values without surrounding blanks. HTTP/1.1 keeps its Host field here; HTTP/2 pseudo-headers are
  /// not header fields.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// What to answer.
struct HttpsResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  /// Further header fields, sent as given on HTTP/1.1 and with lower-cased names on HTTP/2, where connection-specific
  /// ones ("Connection", "Keep-Alive", ...) go out too and make the reply malformed.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Send no Content-Length. On HTTP/1.1 the body ends where the connection is closed; on HTTP/2 it ends with the
  /// stream, and the connection stays open.
  bool closeDelimited = false;
  /// How long the server waits before it acts on the rest of this response (answers, resets, drops). On HTTP/1.1
  /// the connection's thread waits; on HTTP/2 the connection goes on serving its other streams meanwhile. stop()
  /// cuts the wait short and drops the connection unanswered.
  std::chrono::milliseconds delay{0};
  /// Wait, before the delay, until releaseHeldReplies() is called after the request came in. stop() cuts the wait
  /// short as it does a delay's.
  bool held = false;
  /// Close the TCP connection without a reply. Alone, at once: on HTTP/2 without GOAWAY, so every stream of the
  /// connection is lost. With `streamReset` or `goaway` on HTTP/2: after those frames, once the client has read them
  /// (it has answered the PING sent after them, or a second has passed).
  bool dropConnection = false;
  /// With dropConnection: end the connection with a TCP reset rather than an orderly close.
  bool resetConnection = false;
  /// On HTTP/2, reset the stream with RST_STREAM(this code) instead of answering. HTTP/1.1 cannot reset one request,
  /// so there the connection is closed unanswered, as with `dropConnection`.
  std::optional<Http2Error> streamReset{};
  /// With `streamReset`, on HTTP/2: answer first with the reply's HEADERS and this many bytes of its body (no more
  /// than it has), then reset the stream once the client has read them: a PING follows them, and the RST_STREAM
  /// waits for its ACK (a second at most), so the client reads it in a later read. Without it the stream is reset
  /// before any reply.
  std::optional<std::size_t> bodyBeforeReset{};
  /// On HTTP/2, send this GOAWAY ahead of the reply or reset. HTTP/1.1 has no GOAWAY: there it is not sent.
  std::optional<ScriptedGoaway> goaway{};
};

/// A small HTTPS server on 127.0.0.1 for the sandbox: TLS by OpenSSL, HTTP/1.1 and (when offered) HTTP/2 chosen by
/// ALPN, one thread per connection. HTTP/1.1: keep-alive, requests with a Content-Length body (and "Expect:
/// 100-continue"). HTTP/2 (libnghttp2): up to 100 concurrent streams, all handled on the connection's thread (a
/// delayed reply waits in the connection's queue, holding up none of its other streams), flow-controlled replies of
/// any size. Headers are kept exactly as received. Test and demo use only. Listens from
/// construction; stop() or the destructor ends every connection and joins every thread.
class HttpsServer {
 public:
  /// Answers one request, on the thread of the connection it came over (never on a thread of its own), so
  /// possibly on several connections' threads at once. It should not block: a reply that is to wait says so in
  /// HttpsResponse::delay.
  using Handler = std::function<HttpsResponse(const HttpsRequest&)>;
  /// Longest request body taken; a longer one is answered 413 without reaching the handler.
  static constexpr std::size_t maxBodyBytes = 16 * 1024 * 1024;

  /// Listens on an ephemeral port with `certificate` and `key` (not owned; must outlive construction), offering
  /// `versions` by ALPN (until setVersions()). Throws std::runtime_error when it cannot.
  HttpsServer(X509* certificate, EVP_PKEY* key, Handler handler, HttpVersions versions = HttpVersions::http1Only);
  ~HttpsServer();

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// The local port on 127.0.0.1. Any thread.
  int port() const noexcept { return port_; }
  /// TLS handshakes completed so far, whatever the protocol: the number of the last connection. Any thread.
  std::size_t connectionCount() const noexcept { return handshakes_.load(); }
  /// TLS connections (handshake completed), open or closed, over which no request has reached the handler so far.
  /// An HTTP/2 connection counts while a GOAWAY it sent leaves out every stream whose request did. Any thread.
  std::size_t connectionsWithoutRequestCount() const noexcept { return connectionsWithoutRequest_.load(); }
  /// Offers `versions` by ALPN to the connections whose handshake begins from now on; open ones keep their
  /// protocol. Any thread.
  void setVersions(HttpVersions versions) noexcept { offerHttp2_.store(versions == HttpVersions::http2AndHttp1); }
  /// Limits every connection to `count` requests (0: no limit, the default); a connection past the limit when it is
  /// lowered ends at its next request. On HTTP/1.1 the last request is answered with "Connection: close" and the
  /// connection then closed. On HTTP/2 the headers of the last stream are answered with GOAWAY(NO_ERROR) naming
  /// that stream; every stream up to it is answered and the connection then closed, the streams above it are left
  /// unprocessed (and counted in unprocessedStreamCount()). Any thread.
  void setStreamsPerConnection(std::size_t count) noexcept { streamsPerConnection_.store(count); }
  /// HTTP/2 streams that clients opened above a GOAWAY's last stream, which no handler saw. Any thread.
  std::size_t unprocessedStreamCount() const noexcept { return unprocessedStreams_.load(); }
  /// TLS records of application data that clients sent so far: each write of a client makes one (or more, past
  /// 16 KiB), so this counts their writes. Any thread.
  std::size_t clientRecordCount() const noexcept { return clientRecords_.load(); }
  /// Lets every held reply (HttpsResponse::held) to a request that came in before this call go on. Any thread.
  void releaseHeldReplies() noexcept { releases_.fetch_add(1); }
  /// Stops listening, cuts every connection and joins all threads. Idempotent; not from a handler.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  struct SslCtxDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };

  void acceptLoop();
  void serve(Connection& connection);
  /// Serves HTTP/1.1 requests on the connection numbered `connectionNumber` until it ends; true when it ended in
  /// order (a TLS close is due).
  bool serveHttp1(SSL* ssl, int fd, std::size_t connectionNumber);
  /// Waits `delay`, and first, where `held`, for a release after `releasesBefore`, unless stop() comes first; false
  /// when it did.
  bool waitUnlessStopped(std::chrono::milliseconds delay, bool held, std::uint64_t releasesBefore) const;
  void closeConnection(Connection& connection);
  void reapFinished();

  Handler handler_;
  std::atomic<bool> offerHttp2_;  // read by the ALPN callback
  std::unique_ptr<SSL_CTX, SslCtxDeleter> context_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe that turns readable for good once stop() begins
  int port_ = 0;
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::size_t> connectionsWithoutRequest_{0};
  std::atomic<std::size_t> clientRecords_{0};
  std::atomic<std::size_t> streamsPerConnection_{0};
  std::atomic<std::size_t> unprocessedStreams_{0};
  std::atomic<std::uint64_t> releases_{0};

  std::mutex mutex_;  // guards connections_ membership, each Connection::fd, and stopped_
  std::list<Connection> connections_;
  bool stopped_ = false;
  std::thread acceptThread_;
};

}  // namespace telvo::sandbox
