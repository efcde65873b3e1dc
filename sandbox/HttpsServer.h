#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace telvo::sandbox {

/// A request as it came over the wire.
struct HttpsRequest {
  std::string method;
  /// The request target without its query ("/graphql").
  std::string path;
  /// Header fields in the order received, names as spelled by the client, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// What to answer.
struct HttpsResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  /// Further header fields, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Send no Content-Length: the body ends where the connection is closed.
  bool closeDelimited = false;
  /// Close the TCP connection without answering.
  bool dropConnection = false;
};

/// A small HTTPS/1.1 server on 127.0.0.1 for the sandbox: TLS by OpenSSL, one thread per connection, keep-alive,
/// requests with a Content-Length body (and "Expect: 100-continue"), headers kept exactly as received. Test and demo
/// use only. Listens from construction; stop() or the destructor ends every connection and joins every thread.
class HttpsServer {
 public:
  /// Answers one request; runs on the connection's thread, possibly on several threads at once.
  using Handler = std::function<HttpsResponse(const HttpsRequest&)>;

  /// Listens on an ephemeral port with `certificate` and `key` (not owned; must outlive construction).
  /// Throws std::runtime_error when it cannot.
  HttpsServer(X509* certificate, EVP_PKEY* key, Handler handler);
  ~HttpsServer();

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const noexcept { return port_; }
  /// TLS handshakes completed so far.
  std::size_t connectionCount() const noexcept { return handshakes_.load(); }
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
  void closeConnection(Connection& connection);
  void reapFinished();

  Handler handler_;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> context_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> handshakes_{0};

  std::mutex mutex_;  // guards connections_ membership, each Connection::fd, and stopped_
  std::list<Connection> connections_;
  bool stopped_ = false;
  std::thread acceptThread_;
};

}  // namespace telvo::sandbox
