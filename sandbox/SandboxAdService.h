#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sandbox/Http2ErrorFrames.h>
#include <sandbox/HttpVersion.h>

#ifndef TELVO_SERVICE_HOST_FOR_SANDBOX
#define TELVO_SERVICE_HOST_FOR_SANDBOX "ads.telvo.example"
#endif

namespace telvo::sandbox {

/// The ad service operations the sandbox tells apart, by the operation name in the GraphQL document.
enum class Operation {
  remoteConfig,  ///< "GetRemoteConfig"
  ad,            ///< "MyQuery"
  metric,        ///< "TelvoMutaion"
  unknown,       ///< any other document, a body without a "query" text or not JSON, or another path
};

/// The GraphQL operation name of `operation` ("GetRemoteConfig", "MyQuery", "TelvoMutaion"; "" for unknown).
std::string_view operationName(Operation operation) noexcept;

/// One answer the sandbox gives to one request.
struct ScriptedReply {
  /// HTTP status.
  int status = 200;
  /// Body sent as is; an empty body is sent with no Content-Type.
  std::string body;
  /// Content type of a non-empty body.
  std::string contentType = "application/json";
  /// Further header fields of the reply ("Location" for a redirect, for instance). On HTTP/2 their names go out
  /// lower-cased, connection-specific ones ("Connection", "Keep-Alive", ...) too, which makes the reply malformed.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Send the body without a Content-Length. On HTTP/1.1 the body ends by closing the connection; on HTTP/2 it
  /// ends with its stream, and the connection stays open.
  bool closeDelimited = false;
  /// Wait before answering (or before dropping the connection, or resetting the stream). The wait holds up no
  /// handler: on HTTP/1.1 the connection waits, on HTTP/2 only this stream does, the connection's others go on.
  std::chrono::milliseconds delay{0};
  /// Hold the reply (before its delay) until the test calls releaseHeldReplies() after the request came in: a reply
  /// that must come late comes when the test says, not when a timer guesses. Holds up no handler, as `delay`.
  bool held = false;
  /// Close the TCP connection without any reply, once the request has been read, instead of answering. Alone, on
  /// HTTP/2 that is without GOAWAY: every stream of the connection is lost. With `streamReset` and/or `goaway`, on
  /// HTTP/2 the connection is cut after those frames, once the client has read them (it has answered the PING that
  /// follows them, or a second has passed), so it makes what it can of them before it sees the close.
  bool dropConnection = false;
  /// With `dropConnection`: end the connection with a TCP reset (RST) rather than an orderly close (FIN).
  bool resetConnection = false;
  /// On HTTP/2, RST_STREAM with this code once the request has been read, instead of answering. HTTP/1.1 cannot
  /// reset one request, so there the connection is closed without a reply, as with `dropConnection`.
  std::optional<Http2Error> streamReset{};
  /// With `streamReset`, on HTTP/2: answer first with the reply's HEADERS (`status`, `headers`) and this many bytes of
  /// its `body`, then reset the stream once the client has read them (it has answered the PING that follows them, or
  /// a second has passed), so that it sees the reply's status before the reset. Without it the stream is reset
  /// before any reply.
  std::optional<std::size_t> bodyBeforeReset{};
  /// On HTTP/2, this GOAWAY goes out with the reply or the reset, ahead of it. HTTP/1.1 has no GOAWAY: there it is
  /// not sent, and the rest of the reply applies as it is.
  std::optional<ScriptedGoaway> goaway{};

  /// A reply with `status` and the JSON `body`.
  static ScriptedReply json(int status, std::string body);
  /// A connection closed without a reply, after `delay`.
  static ScriptedReply dropped(std::chrono::milliseconds delay = {});
  /// A connection reset without a reply, after `delay`.
  static ScriptedReply reset(std::chrono::milliseconds delay = {});
  /// A stream reset with RST_STREAM(`code`) after `delay` (see `streamReset`). With HTTP_1_1_REQUIRED a client may
  /// send the request again over HTTP/1.1 on a new connection, which the sandbox serves.
  static ScriptedReply resetStream(Http2Error code, std::chrono::milliseconds delay = {});
  /// A reply with `status` and the JSON `body` whose stream is reset with RST_STREAM(`code`) once its HEADERS and the
  /// first `bodyBytes` of the body are out and read (see `bodyBeforeReset`). On HTTP/1.1 as resetStream(`code`).
  static ScriptedReply resetStreamAfterHeaders(Http2Error code, int status, std::string body, std::size_t bodyBytes);
  /// resetStream(`code`), after which the connection is closed (see `dropConnection`).
  static ScriptedReply resetStreamThenDrop(Http2Error code, std::chrono::milliseconds delay = {});
  /// A GOAWAY(`code`) naming `lastStream`, sent instead of a reply, after which the connection is closed.
  static ScriptedReply goawayThenDrop(Http2Error code, GoawayLastStream lastStream,
                                      std::chrono::milliseconds delay = {});
  /// A stream refused after `delay`: resetStream(REFUSED_STREAM), which tells the client it may send it again.
  static ScriptedReply refused(std::chrono::milliseconds delay = {});
  /// A stream refused after `delay` by a graceful GOAWAY whose last stream is the one before it, then
  /// RST_STREAM(REFUSED_STREAM), as a server does that stops taking streams: the connection closes once its other
  /// streams are answered, and the client may send this one again on a new connection. Meant for a stream alone on
  /// its connection. On HTTP/1.1 as `refused()`.
  static ScriptedReply leftOutOfGoaway(std::chrono::milliseconds delay = {});
  /// A 200 JSON reply carrying "Connection: keep-alive", a connection-specific field that HTTP/2 forbids, so a client
  /// takes it as malformed and resets the stream with PROTOCOL_ERROR; ahead of it a GOAWAY(NO_ERROR) names this
  /// stream as taken, so the client may not send it again. On HTTP/1.1 an ordinary reply with that field.
  static ScriptedReply malformedUnderGoaway(std::string body = "{}", std::chrono::milliseconds delay = {});
};

/// One request as the sandbox received it.
struct RecordedRequest {
  /// The HTTP version it came over.
  HttpVersion version = HttpVersion::http1_1;
  /// HTTP method ("POST"); ":method" on HTTP/2.
  std::string method;
  /// Path without the query string ("/graphql"); from ":path" on HTTP/2.
  std::string path;
  /// The Host header's value on HTTP/1.1, ":authority" on HTTP/2.
  std::string authority;
  /// The TLS connection it came over: connections are numbered from 1 in the order their handshakes completed, so
  /// the last one has the number tlsConnectionCount() gives.
  std::size_t connection = 0;
  /// The regular header fields, names lower-cased, values as received. On HTTP/1.1 that includes "host"; HTTP/2
  /// pseudo-headers are not header fields.
  std::multimap<std::string, std::string> headers;
  /// Body as received.
  std::string body;
  /// Operation named by the document.
  Operation operation = Operation::unknown;
  /// The body's "query" member, or empty when there is none.
  std::string query;
  /// It was answered with RST_STREAM(REFUSED_STREAM) (on HTTP/1.1 by closing the connection): no reply reached the
  /// client.
  bool refused = false;

  /// The value of the first header named `lowerCaseName`, if any.
  std::optional<std::string> header(const std::string& lowerCaseName) const;
};

/// Which requests a standing reply answers: those that match every member that is set.
struct RequestMatch {
  /// The authority as the client sent it (":authority" on HTTP/2, Host on HTTP/1.1): "host" or "host:port".
  std::optional<std::string> authority{};
  std::optional<HttpVersion> version{};
};

/// A local HTTPS GraphQL ad service for tests and the demo. It listens on 127.0.0.1 at an ephemeral port with a
/// certificate for `host()` signed by an authority made at start, whose PEM certificate is in `caFile()`. A client
/// reaches it under the production URL with `CURLOPT_CONNECT_TO` (`connectTo()`) and `CURLOPT_CAINFO`
/// (`caFile()`), TLS verification on.
///
/// It offers HTTP/2 and HTTP/1.1 by ALPN, as a production service does, or HTTP/1.1 only when asked to. Another port
/// of the same host reaches it through a second `CURLOPT_CONNECT_TO` entry ("<host>:8443:127.0.0.1:<port>"), and
/// standing replies (answerAlways()) make a different service of it by authority.
///
/// A request that a standing reply takes gets that reply. Otherwise POST /graphql answers the next scripted reply
/// of the document's operation, or that operation's default reply when none is queued; any other method or path
/// gets 404. Every request is recorded with its headers exactly as received. All methods are thread-safe. The server
/// runs on threads of its own from construction to destruction, which cuts every open connection.
class SandboxAdService {
 public:
  /// Makes the certificates, writes the authority file and starts serving `hostName` with the HTTP `versions`.
  /// Throws std::runtime_error when it cannot.
  explicit SandboxAdService(std::string hostName = TELVO_SERVICE_HOST_FOR_SANDBOX,
                            HttpVersions versions = HttpVersions::http2AndHttp1);
  /// Stops serving (cutting short any delayed reply), joins the server threads, removes the authority file.
  ~SandboxAdService();

  SandboxAdService(const SandboxAdService&) = delete;
  SandboxAdService& operator=(const SandboxAdService&) = delete;
  SandboxAdService(SandboxAdService&&) = delete;
  SandboxAdService& operator=(SandboxAdService&&) = delete;

  /// The host name the certificate is made for.
  const std::string& host() const noexcept;
  /// The local port on 127.0.0.1.
  int port() const noexcept;
  /// "https://<host>/graphql".
  std::string endpoint() const;
  /// Path of the PEM file holding the authority certificate; exists until destruction.
  const std::string& caFile() const noexcept;
  /// "<host>:443:127.0.0.1:<port>": the `CURLOPT_CONNECT_TO` entry that routes the endpoint here.
  std::string connectTo() const;

  /// Queues `reply` as the next answer to `operation` (first in, first out).
  void script(Operation operation, ScriptedReply reply);
  /// Replaces the answer given to `operation` when its queue is empty.
  void setDefaultReply(Operation operation, ScriptedReply reply);
  /// From now on answers every request that `match` takes with `reply`, ahead of its operation's scripted and default
  /// replies, which stay for the other requests. Standing replies are tried in the order they were added; the first
  /// that matches answers. Such requests are recorded like any other.
  void answerAlways(RequestMatch match, ScriptedReply reply);
  /// Lets every held reply (ScriptedReply::held) to a request received so far go on.
  void releaseHeldReplies();
  /// The HTTP versions offered by ALPN to connections made from now on; open connections keep what they speak.
  void setVersions(HttpVersions versions);

  /// Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  /// The requests of `operation` received so far, in order of arrival.
  std::vector<RecordedRequest> requests(Operation operation) const;
  /// Number of requests of `operation` received so far.
  std::size_t requestCount(Operation operation) const;
  /// Blocks until `count` requests of `operation` have arrived or `timeout` has passed; true when they have.
  bool waitForRequests(Operation operation, std::size_t count, std::chrono::milliseconds timeout) const;
  /// Number of TLS connections accepted (handshakes completed) so far, whatever their HTTP version.
  std::size_t tlsConnectionCount() const noexcept;
  /// TLS connections (handshake completed) over which no request has reached the service so far, open or closed:
  /// connections a client opened and never used. An HTTP/2 connection whose only streams were above a GOAWAY's last
  /// stream counts as one without a request: the GOAWAY tells the client that none was processed, even where the
  /// service recorded them before a reply sent it (goawayThenDrop() or leftOutOfGoaway() on its first stream).
  std::size_t connectionsWithoutRequestCount() const noexcept;
  /// TLS records of application data that clients sent so far: a client's writes (a write of more than 16 KiB
  /// makes several records), whatever their HTTP version.
  std::size_t clientRecordCount() const noexcept;

  /// Ends every connection gracefully after `count` requests (0: never, the default), as a server with a keep-alive
  /// limit does; a connection already past a lowered limit ends at its next request. On HTTP/1.1 the last request
  /// is answered with "Connection: close" and the connection closed. On HTTP/2, once the headers of the last
  /// stream have arrived, the service sends GOAWAY(NO_ERROR) naming that stream, answers every stream up to it and
  /// then closes the connection; streams the client opened above it reach no handler and are not recorded, only
  /// counted by unprocessedStreamCount() (a client treats them as refused and may send them again).
  void setStreamsPerConnection(std::size_t count);
  /// HTTP/2 streams that clients opened above a GOAWAY's last stream, left unprocessed, so far.
  std::size_t unprocessedStreamCount() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvo::sandbox
