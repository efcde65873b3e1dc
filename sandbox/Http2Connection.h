#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

#include <sandbox/HttpsServer.h>

namespace telvo::sandbox {

/// What one server shares with each of its HTTP/2 connections; the server owns it and outlives them.
struct Http2Shared {
  /// Answers one request, on the connection's thread.
  const HttpsServer::Handler& handler;
  /// Streams a connection serves before it sends GOAWAY (0: no limit); read as each stream arrives.
  const std::atomic<std::size_t>& streamsPerConnection;
  /// Counts the streams clients opened above a GOAWAY's last stream.
  std::atomic<std::size_t>& unprocessedStreams;
  /// Counts the connections over which no request has reached the handler; each connection is in it from its
  /// handshake until it carries one, and again once a GOAWAY leaves out every stream that did.
  std::atomic<std::size_t>& connectionsWithoutRequest;
  /// Counts the server's releases of held replies.
  const std::atomic<std::uint64_t>& releases;
  /// Turns readable, and stays so, once the server stops.
  int stopFd;
};

/// How an HTTP/2 connection ended.
enum class Http2Ending {
  peerClosed,    ///< the client closed the connection (or stop() cut it)
  serverClosed,  ///< after a GOAWAY, every stream up to its last one was answered
  dropped,       ///< a reply asked to drop the connection, or the server stopped: it was cut
  failed,        ///< a TLS, socket or protocol error
};

/// Serves HTTP/2 on `ssl` (handshake done, "h2" selected) over the socket `fd`, the server's connection number
/// `connectionNumber`, until the connection ends, on the calling thread: the connection's thread, which alone touches
/// `ssl` and the nghttp2 session and runs the handler for each request once it is read up to its END_STREAM. A reply
/// with a delay waits in a queue by due time while the connection goes on; stop() (`stopFd`) cuts those waits short.
/// Replies also wait for the client to acknowledge the connection's SETTINGS (a second at most), so that
/// acknowledgement always comes before the first reply. What must reach the client in a later read than the frames
/// before it (a stream's reset after its reply began, a cut after a reply's frames) waits for the ACK of a PING sent
/// after those frames, and a second at most. Sets `fd` non-blocking.
Http2Ending serveHttp2(SSL* ssl, int fd, const Http2Shared& shared, std::size_t connectionNumber);

}  // namespace telvo::sandbox
