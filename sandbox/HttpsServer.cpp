/*
 * Runs a TLS server on a kernel-chosen loopback port that answers each request through one
 * handler, over HTTP/2 or HTTP/1.1 as ALPN decides. The accept thread polls the listening socket
 * and the wake pipe, and starts one thread per accepted socket, kept in a list guarded by
 * `mutex_`. Each connection thread does the handshake and then runs serveHttp2 or serveHttp1 until
 * the connection ends. The server's atomic counters are shared by all of these threads. stop()
 * writes the wake pipe, joins the accept thread, shuts every open socket down and then joins every
 * connection thread.
 */
#include <sandbox/HttpsServer.h>

#include <sandbox/CutConnection.h>
#include <sandbox/Http2Connection.h>
#include <sandbox/LowerCased.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace telvo::sandbox {
namespace {

// A request head not found within this many buffered bytes makes readRequest report `closed`, so
// the connection ends without a reply.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};
// 3,600,000 ms still fits the int timeout that poll takes.
constexpr std::int64_t kLongestPoll = 60 * 60 * 1000;  // ms; a longer delay is waited out in several polls
// How often a held reply looks for its release; tests only, so a short poll costs nothing that matters.
constexpr std::chrono::milliseconds kHeldReplyCheck{5};

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Strips only spaces and tabs at both ends: " a b\t" gives "a b", and an all-blank text gives an
// empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Statuses missing from the table still get a non-empty reason phrase, "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

/// Reads and writes one TLS connection, buffering what was read ahead.
class TlsStream {
 public:
  // Does not own `ssl`: serve() frees it after the stream is gone.
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  /// Reads until `delimiter` is buffered; false at the end of the stream or past `limit` bytes.
  bool readUntil(const std::string& delimiter, std::size_t limit, std::string& out) {
    // Searches before reading, so a request the client pipelined into an earlier read is served
    // from the buffer without another SSL_read.
    for (;;) {
      const auto found = buffer_.find(delimiter);
      if (found != std::string::npos) {
        out = buffer_.substr(0, found);
        buffer_.erase(0, found + delimiter.size());
        return true;
      }
      // The size check comes before each read of up to 16 KiB, so the buffer can grow to just
      // under limit + 16 KiB before the search gives up.
      if (buffer_.size() > limit || !fill()) return false;
    }
  }

  // A count of 0 returns an empty string without reading, which is the case for every request
  // without a Content-Length.
  bool readExactly(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return true;
  }

  bool write(const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
      // Chunks are capped at 1 MiB so that the length passed to SSL_write always fits an int.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - written, 1 << 20));
      const int n = SSL_write(ssl_, data.data() + written, chunk);
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  // Close_notify, a plain EOF and any TLS or socket error all return false, so callers treat all
  // of them as the end of the stream.
  bool fill() {
    char chunk[16 * 1024];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  SSL* ssl_;
  std::string buffer_;
};

enum class ReadOutcome { request, closed, badRequest, tooLarge, unsupported };

// For "GET /a?b=1 HTTP/1.1", method becomes "GET" and path becomes "/a": the query is dropped and
// the version is not checked. A missing head or a short body gives `closed`, and a request line
// without two spaces gives `badRequest`.
ReadOutcome readRequest(TlsStream& stream, HttpsRequest& request) {
  std::string head;
  if (!stream.readUntil("\r\n\r\n", kMaxHeaderBytes, head)) return ReadOutcome::closed;
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto firstSpace = requestLine.find(' ');
  if (firstSpace == std::string::npos) return ReadOutcome::badRequest;
  const auto secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string::npos) return ReadOutcome::badRequest;
  request.method = requestLine.substr(0, firstSpace);
  const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  request.path = target.substr(0, target.find('?'));

  std::size_t contentLength = 0;
  bool expectContinue = false;
  // The blank line was stripped with the delimiter, so the last header line runs to the end of
  // `head`. A head with only a request line leaves lineEnd at npos and skips the loop.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return ReadOutcome::badRequest;
    std::string name = line.substr(0, colon);
    std::string value = trimmed(line.substr(colon + 1));
    const std::string key = lowerCased(name);
    if (key == "content-length") {
      // Digits only, and at most 9 of them, so stoul cannot overflow: the largest accepted value
      // is 999,999,999. When the header repeats, the last value wins.
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          value.size() > 9) {
        return ReadOutcome::badRequest;
      }
      contentLength = std::stoul(value);
    } else if (key == "transfer-encoding") {
      return ReadOutcome::unsupported;
    } else if (key == "expect" && lowerCased(value) == "100-continue") {
      expectContinue = true;
    }
    // Only the first Host header sets the authority, and every header line is still kept in order.
    if (key == "host" && request.authority.empty()) request.authority = value;
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // Checked only after all headers are parsed. The body is never read, and serveHttp1 closes the
  // connection after the 413.
  if (contentLength > HttpsServer::maxBodyBytes) return ReadOutcome::tooLarge;
  // The interim reply goes out only for a body that will be accepted, and before it is read, since
  // the client may wait for it.
  if (expectContinue && !stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::closed;
  if (!stream.readExactly(contentLength, request.body)) return ReadOutcome::closed;
  return ReadOutcome::request;
}

/// The reply's bytes; `closing` announces that the connection closes after it.
std::string serialized(const HttpsResponse& response, bool closing) {
  // 1xx, 204 and 304 replies carry neither a body nor a length. A 200 with body "hi" and type
  // "text/plain" gives "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length:
  // 2\r\n\r\nhi".
  const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  if (!bodiless) {
    if (!response.body.empty() && !response.contentType.empty()) text += "Content-Type: " + response.contentType + "\r\n";
    if (!response.closeDelimited) text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  // A close-delimited body has no length, so its end is marked only by the connection closing.
  if (closing || (response.closeDelimited && !bodiless)) text += "Connection: close\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  if (!bodiless) text += response.body;
  return text;
}

/// ALPN: "h2" when the client offers it and `offerHttp2` (an atomic bool) says so, else "http/1.1" when offered,
/// else none (the connection then speaks HTTP/1.1 too).
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                   unsigned int offeredLength, void* offerHttp2) {
  // Each offered entry is a length byte followed by the name. The scan stops at a zero length or
  // at an entry running past the end, so malformed lists yield only what came before.
  const unsigned char* http1 = nullptr;
  for (unsigned int at = 0; at < offeredLength;) {
    const unsigned int length = offered[at];
    if (length == 0 || at + 1 + length > offeredLength) break;
    const unsigned char* name = offered + at + 1;
    const std::string_view protocol(reinterpret_cast<const char*>(name), length);
    // The flag is loaded on each handshake, so changing it affects only later handshakes. The
    // first "h2" wins at once, while the last "http/1.1" is remembered.
    if (protocol == "h2" && static_cast<const std::atomic<bool>*>(offerHttp2)->load()) {
      *out = name;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    if (protocol == "http/1.1") http1 = name;
    at += 1 + length;
  }
  // With NOACK no protocol is selected, and serve() then finds no "h2" and speaks HTTP/1.1.
  if (http1 == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = http1;
  *outLength = 8;
  return SSL_TLSEXT_ERR_OK;
}

/// Half-closes `fd` and discards what the client still sends until it closes too (at most kLingerTime): closing
/// with unread input would reset the connection and could destroy the last reply before the client reads it.
void closeWhenPeerDoes(int fd) {
  // If the half-close fails, the socket is closed at once by the caller. Otherwise the time left
  // is recomputed on each pass, and a timeout, a poll error, EOF or a hard recv error ends the
  // wait.
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char sink[16 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// Sees every record read: its header, and under TLS 1.3, where every record's outer type is application data,
// its inner content type as well.
void countClientRecord(int written, int /*version*/, int contentType, const void* data, std::size_t length, SSL* ssl,
                       void* counter) {
  // Only incoming records count. The first data byte is the record type, and under TLS 1.3
  // handshake records also carry an outer type of application data, so the inner type is checked
  // there instead.
  if (written != 0 || length < 1) return;
  const auto type = *static_cast<const unsigned char*>(data);
  const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
  const int typeSeen = tls13 ? SSL3_RT_INNER_CONTENT_TYPE : SSL3_RT_HEADER;
  if (contentType == typeSeen && type == SSL3_RT_APPLICATION_DATA) {
    static_cast<std::atomic<std::size_t>*>(counter)->fetch_add(1);
  }
}

}  // namespace

// Throws unless the certificate and key load and match. Binding port 0 lets the kernel pick the
// port, which getsockname then reports. The accept thread starts last, after everything it uses
// has been set up.
HttpsServer::HttpsServer(X509* certificate, EVP_PKEY* key, Handler handler, HttpVersions versions)
    : handler_(std::move(handler)), offerHttp2_(versions == HttpVersions::http2AndHttp1) {
  context_.reset(SSL_CTX_new(TLS_server_method()));
  if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context_.get(), certificate) != 1 || SSL_CTX_use_PrivateKey(context_.get(), key) != 1 ||
      SSL_CTX_check_private_key(context_.get()) != 1) {
    throw std::runtime_error("sandbox: cannot set up TLS");
  }
  SSL_CTX_set_alpn_select_cb(context_.get(), &selectProtocol, &offerHttp2_);
  SSL_CTX_set_msg_callback(context_.get(), &countClientRecord);
  SSL_CTX_set_msg_callback_arg(context_.get(), &clientRecords_);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("sandbox: cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("sandbox: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// stop() runs first, so no thread still uses the descriptors when they close.
HttpsServer::~HttpsServer() {
  stop();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

// Later calls return at once. The wake byte is never read, so the pipe's read end stays readable,
// and that is how `stopFd` and waitUnlessStopped see the stop.
void HttpsServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  const char wake = 1;
  (void)!::write(wakeFds_[1], &wake, 1);
  // Joined first so that connections_ no longer grows while it is walked.
  acceptThread_.join();
  {
    // Unblocks every connection thread; a connection's fd is closed only under this lock, so none is reused here.
    std::lock_guard lock(mutex_);
    // Shutting sockets down wakes the threads blocked in SSL_read or poll.
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  // The list is walked without the lock: the accept thread, the only other caller of reapFinished,
  // has ended, and the joins must not hold the mutex that closeConnection takes.
  for (Connection& connection : connections_) connection.thread.join();
  connections_.clear();
}

void HttpsServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Wake-pipe readiness is checked first, so pending connections are not accepted after a stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Threads that finished are joined at most one accept late.
    reapFinished();
    std::lock_guard lock(mutex_);
    // A list keeps each Connection's address fixed while others are added or spliced away, and the
    // new thread holds a reference to it. serve() reads `fd` under this same lock, so it waits
    // until the entry is filled in.
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

// Splicing under the lock keeps the element addresses, and the joins happen outside it so that
// threads still closing their sockets are not blocked.
void HttpsServer::reapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      const auto next = std::next(it);
      if (it->finished.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& connection : finished) connection.thread.join();
}

// Closing under the lock and storing -1 keeps stop() from shutting down a descriptor number that a
// newer accept has already reused.
void HttpsServer::closeConnection(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
}

void HttpsServer::serve(Connection& connection) {
  // A client that went away must not end the process: the write fails with EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = connection.fd;
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context_.get()));
  if (ssl != nullptr && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    // Counted without a request first: whoever sees the connection counted sees it there too.
    connectionsWithoutRequest_.fetch_add(1);
    // Connection numbers start at 1, in handshake order.
    const std::size_t number = handshakes_.fetch_add(1) + 1;
    const unsigned char* protocol = nullptr;
    unsigned int protocolLength = 0;
    SSL_get0_alpn_selected(ssl.get(), &protocol, &protocolLength);
    // With no ALPN, protocol is null and its length 0, so the view is empty and the connection
    // gets HTTP/1.1.
    if (std::string_view(reinterpret_cast<const char*>(protocol), protocolLength) == "h2") {
      const Http2Shared shared{handler_,           streamsPerConnection_, unprocessedStreams_,
                               connectionsWithoutRequest_, releases_, wakeFds_[0]};
      switch (serveHttp2(ssl.get(), fd, shared, number)) {
        case Http2Ending::peerClosed:
          // Best effort: the connection ends whether or not the close_notify goes out.
          (void)SSL_shutdown(ssl.get());
          break;
        // The connection ended in an orderly way, with data possibly still arriving, so the socket
        // lingers so that a reset does not destroy the last frames.
        case Http2Ending::serverClosed:
          (void)SSL_shutdown(ssl.get());
          closeWhenPeerDoes(fd);
          break;
        case Http2Ending::dropped:
        // The connection was cut or broken: no close_notify is sent, and the socket is simply
        // closed.
        case Http2Ending::failed:
          break;
      }
    } else if (serveHttp1(ssl.get(), fd, number)) {
      (void)SSL_shutdown(ssl.get());
    }
  }
  // The TLS object is freed before the socket closes, and `finished` is set last so that the
  // reaper joins only once the socket is gone.
  ssl.reset();
  closeConnection(connection);
  connection.finished.store(true);
}

// Returns true for orderly endings, which get a close_notify. It returns false when the connection
// was cut or a write failed.
bool HttpsServer::serveHttp1(SSL* ssl, int fd, std::size_t connectionNumber) {
  TlsStream stream(ssl);
  std::size_t served = 0;
  for (;;) {
    HttpsRequest request;
    request.connection = connectionNumber;
    const ReadOutcome outcome = readRequest(stream, request);
    if (outcome == ReadOutcome::closed) return true;
    HttpsResponse response;
    bool closeAfter = false;
    // Before the handler records the request: a release that follows the record must free its reply.
    const std::uint64_t releasesBefore = releases_.load();
    if (outcome == ReadOutcome::request) {
      // Before the handler records the request: whoever sees the record sees the connection used.
      if (served == 0) connectionsWithoutRequest_.fetch_sub(1);
      response = handler_(request);
      for (const auto& [name, value] : request.headers) {
        if (lowerCased(name) == "connection" && lowerCased(value) == "close") closeAfter = true;
      }
      const std::size_t limit = streamsPerConnection_.load();
      // With a limit of 3, the third request is answered with "Connection: close". A limit of 0
      // never closes.
      if (++served >= limit && limit != 0) closeAfter = true;
    } else {
      // Malformed requests are still answered, and the connection closes afterwards.
      response.status = outcome == ReadOutcome::tooLarge     ? 413
                        : outcome == ReadOutcome::unsupported ? 501
                                                              : 400;
      closeAfter = true;
    }
    if ((response.held || response.delay.count() > 0) &&
        !waitUnlessStopped(response.delay, response.held, releasesBefore)) {
      cutConnection(fd, response.resetConnection);
      return false;
    }
    // HTTP/1.1 has no way to reset one request: a reset closes the connection unanswered, as a drop does.
    if (response.dropConnection || response.streamReset) {
      cutConnection(fd, response.resetConnection);
      return false;
    }
    if (!stream.write(serialized(response, closeAfter))) return false;
    // A close-delimited body ends only when the connection closes, so the loop stops here.
    if (closeAfter || response.closeDelimited) return true;
  }
}

// Returns false once the server stops. A held reply first polls the wake pipe every 5 ms until
// `releases_` differs from the snapshot, and only then is the delay waited out.
bool HttpsServer::waitUnlessStopped(std::chrono::milliseconds delay, bool held, std::uint64_t releasesBefore) const {
  while (held && releases_.load() == releasesBefore) {
    pollfd stopping{wakeFds_[0], POLLIN, 0};
    if (::poll(&stopping, 1, static_cast<int>(kHeldReplyCheck.count())) > 0) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    // Rounding up keeps a remainder under 1 ms from ending the wait early. A 2-hour delay becomes
    // two polls of 3,600,000 ms each.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd stopping{wakeFds_[0], POLLIN, 0};
    const int ready = ::poll(&stopping, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kLongestPoll)));
    if (ready > 0) return false;
    // EINTR is retried, and any other poll error gives up the wait and lets the reply go out.
    if (ready < 0 && errno != EINTR) return true;
  }
}

}  // namespace telvo::sandbox
