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

/// Serves HTTP/2 on `ssl` (handshake done, "h2" selected) over the socket `fd` until the connection ends, on the
/// calling thread: the connection's thread, which alone touches `ssl` and the nghttp2 session and runs the handler
/// for each request once it is read up to its END_STREAM. A reply with a delay waits in a queue by due time while
/// the connection goes on; stop() (`stopFd`) cuts those waits short. Replies also wait for the client to acknowledge
/// the connection's SETTINGS (a second at most), so that acknowledgement always comes before the first reply. Sets
/// `fd` non-blocking.
Http2Ending serveHttp2(SSL* ssl, int fd, const Http2Shared& shared);

}  // namespace telvo::sandbox
