/*
 * Runs a scripted GraphQL service for tests on top of HttpsServer: every request that reaches the
 * handler is recorded, and a reply is chosen for it. A POST to /graphql is parsed as JSON, and the
 * operation named by its "query" document selects one of four per-operation reply queues. A reply
 * comes from the first matching standing reply, else the next queued script, else the operation's
 * set default, else a built-in default. One mutex guards the scripts, defaults, standing replies
 * and records, and a condition variable wakes waitForRequests whenever a record is added.
 */
#include <sandbox/SandboxAdService.h>

#include <sandbox/HttpsServer.h>
#include <sandbox/LowerCased.h>
#include <sandbox/TestCertificates.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace telvo::sandbox {
namespace {

// indexOf casts the enumerator directly, so the arrays sized by this count need every Operation
// value below it; four slots cover the four values in operationName's switch.
constexpr std::size_t kOperationCount = 4;

std::size_t indexOf(Operation operation) noexcept { return static_cast<std::size_t>(operation); }

// Only the first match counts, and the keyword must stand alone and be followed by blanks and a
// name. For example, "mutation TelvoMutaion($x: Int)" gives metric. An anonymous "{ ... }" or
// "query {" document, or a name outside the three known ones, gives unknown.
Operation operationOfDocument(const std::string& document) {
  // The first operation definition names the operation.
  static const std::regex definition(R"((?:^|[^_0-9A-Za-z])(query|mutation)\s+([_A-Za-z][_0-9A-Za-z]*))");
  std::smatch match;
  if (!std::regex_search(document, match, definition)) return Operation::unknown;
  const std::string name = match[2].str();
  // unknown is left out because its name is empty and could never equal a captured name.
  for (Operation operation : {Operation::remoteConfig, Operation::ad, Operation::metric}) {
    if (name == operationName(operation)) return operation;
  }
  return Operation::unknown;
}

/// Writes `text` to a new private temporary file and returns its path.
std::string writeTemporaryFile(const std::string& text) {
  // mkstemps replaces the six X's and keeps the 4-character ".pem" suffix, so the file gets a
  // unique name and is created exclusively.
  std::string path = (std::filesystem::temp_directory_path() / "telvo-sandbox-ca-XXXXXX.pem").string();
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) throw std::runtime_error("sandbox: cannot create the authority file");
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop resumes from the first unwritten byte.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A result of zero is treated as failure so the loop cannot spin, and the partial file is
    // removed before throwing.
    if (n <= 0) {
      ::close(fd);
      std::filesystem::remove(path);
      throw std::runtime_error("sandbox: cannot write the authority file");
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace

// Gives an empty name for unknown, which is why operationOfDocument never maps a document to
// unknown by name.
std::string_view operationName(Operation operation) noexcept {
  switch (operation) {
    case Operation::remoteConfig: return "GetRemoteConfig";
    case Operation::ad: return "MyQuery";
    case Operation::metric: return "TelvoMutaion";
    case Operation::unknown: break;
  }
  return "";
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::dropped(std::chrono::milliseconds delay) {
  ScriptedReply reply;
  reply.delay = delay;
  reply.dropConnection = true;
  return reply;
}

// Same as dropped, but the connection ends with a TCP reset instead of an orderly close.
ScriptedReply ScriptedReply::reset(std::chrono::milliseconds delay) {
  ScriptedReply reply = dropped(delay);
  reply.resetConnection = true;
  return reply;
}

ScriptedReply ScriptedReply::resetStream(Http2Error code, std::chrono::milliseconds delay) {
  ScriptedReply reply;
  reply.delay = delay;
  reply.streamReset = code;
  return reply;
}

// No delay is set here: headers and bodyBytes of the body go out at once, and the stream is reset
// after the client has read them.
ScriptedReply ScriptedReply::resetStreamAfterHeaders(Http2Error code, int status, std::string body,
                                                   std::size_t bodyBytes) {
  ScriptedReply reply = json(status, std::move(body));
  reply.streamReset = code;
  reply.bodyBeforeReset = bodyBytes;
  return reply;
}

// On HTTP/2 the RST_STREAM goes out first and the connection is closed once the client has read
// it.
ScriptedReply ScriptedReply::resetStreamThenDrop(Http2Error code, std::chrono::milliseconds delay) {
  ScriptedReply reply = resetStream(code, delay);
  reply.dropConnection = true;
  return reply;
}

ScriptedReply ScriptedReply::goawayThenDrop(Http2Error code, GoawayLastStream lastStream,
                                            std::chrono::milliseconds delay) {
  ScriptedReply reply = dropped(delay);
  reply.goaway = ScriptedGoaway{code, lastStream};
  return reply;
}

// handle marks requests answered this way as refused in their record.
ScriptedReply ScriptedReply::refused(std::chrono::milliseconds delay) {
  return resetStream(Http2Error::refusedStream, delay);
}

// The GOAWAY names the stream before this one, so this stream is left out of it and then reset
// with REFUSED_STREAM.
ScriptedReply ScriptedReply::leftOutOfGoaway(std::chrono::milliseconds delay) {
  ScriptedReply reply = refused(delay);
  reply.goaway = ScriptedGoaway{Http2Error::noError, GoawayLastStream::previous};
  return reply;
}

// On HTTP/2 the Connection field makes the reply malformed, and the GOAWAY names this stream as
// the last one processed.
ScriptedReply ScriptedReply::malformedUnderGoaway(std::string body, std::chrono::milliseconds delay) {
  ScriptedReply reply = json(200, std::move(body));
  reply.delay = delay;
  reply.headers = {{"Connection", "keep-alive"}};
  reply.goaway = ScriptedGoaway{Http2Error::noError, GoawayLastStream::thisStream};
  return reply;
}

// handle stores every name lower-cased, so a name with capitals is never found.
std::optional<std::string> RecordedRequest::header(const std::string& lowerCaseName) const {
  const auto it = headers.find(lowerCaseName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct SandboxAdService::Impl {
  std::string host;
  TestCertificates certificates;
  std::string caFile;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Numbers the built-in ads so that each default ad gets a distinct id; scripted replies do not
  // use a number.
  std::uint64_t nextAdNumber = 1;
  // One FIFO per operation, consumed one entry per request that has no standing match.
  std::deque<ScriptedReply> scripts[kOperationCount];
  std::optional<ScriptedReply> defaults[kOperationCount];
  // Never consumed; checked before the queues in registration order.
  std::vector<std::pair<RequestMatch, ScriptedReply>> standing;
  std::vector<RecordedRequest> records;

  // Last: it calls into the members above from its threads until it is stopped.
  std::unique_ptr<HttpsServer> server;

  // caFile is declared after certificates, so certificates has already been moved in when its PEM
  // is written out here.
  Impl(std::string hostName, TestCertificates made)
      : host(std::move(hostName)),
        certificates(std::move(made)),
        caFile(writeTemporaryFile(certificates.authorityCertificatePem())) {}

  // A set default is copied, not consumed, so it answers every later request that finds its queue
  // empty.
  ScriptedReply defaultReply(Operation operation) {  // mutex held
    if (defaults[indexOf(operation)]) return *defaults[indexOf(operation)];
    switch (operation) {
      case Operation::remoteConfig:
        return ScriptedReply::json(
            200, R"({"data":{"getRemoteConfig":{"displayTag":null,"displayTagMacro":null,"active":true}}})");
      case Operation::ad: {
        // The first built-in ad is "sandbox-ad-1" and the next "sandbox-ad-2"; the increment is
        // safe because the mutex is held.
        nlohmann::json ad = {{"id", "sandbox-ad-" + std::to_string(nextAdNumber++)},
                             {"creative", "<a href=\"https://telvo.example/landing\">"
                                          "<img src=\"https://telvo.example/ad.png\"></a>"},
                             {"action", 1}};
        return ScriptedReply::json(200, nlohmann::json{{"data", {{"requestAd", ad}}}}.dump());
      }
      case Operation::metric:
        return ScriptedReply::json(200, R"({"data":{"invoke":{"message":"ok"}}})");
      case Operation::unknown:
        break;
    }
    // Built-in reply for a request whose operation could not be named.
    return ScriptedReply::json(400, R"({"errors":[{"message":"unknown operation"}]})");
  }

  // An unset field of the match matches anything, so a RequestMatch with neither field matches
  // every request, including requests that are not GraphQL. The pointer refers into standing, and
  // answerAlways may reallocate that vector, so it is used only while the mutex is held.
  const ScriptedReply* standingReply(const HttpsRequest& request) const {  // mutex held
    for (const auto& [match, reply] : standing) {
      if ((!match.authority || *match.authority == request.authority) &&
          (!match.version || *match.version == request.version)) {
        return &reply;
      }
    }
    return nullptr;
  }

  // Runs on the server's connection threads, possibly several at once; the record is built before
  // the lock is taken.
  HttpsResponse handle(const HttpsRequest& request) {
    RecordedRequest record;
    record.version = request.version;
    record.method = request.method;
    record.path = request.path;
    record.authority = request.authority;
    record.connection = request.connection;
    for (const auto& [name, value] : request.headers) record.headers.emplace(lowerCased(name), value);
    record.body = request.body;

    const bool isGraphQL = request.method == "POST" && request.path == "/graphql";
    if (isGraphQL) {
      // With exceptions off, a body that is not valid JSON parses to a discarded value, so
      // is_object fails, the query stays empty and the operation becomes unknown.
      const nlohmann::json parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (parsed.is_object()) {
        const auto query = parsed.find("query");
        if (query != parsed.end() && query->is_string()) record.query = query->get<std::string>();
      }
      record.operation = operationOfDocument(record.query);
    }
    const Operation operation = record.operation;

    HttpsResponse response;
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex);
      const ScriptedReply* standingOne = standingReply(request);
      // Requests other than POST /graphql get an empty 404 unless a standing reply matches them,
      // and they are still recorded.
      if (!isGraphQL && standingOne == nullptr) {
        records.push_back(std::move(record));
        changed.notify_all();
        response.status = 404;
        return response;
      }
      auto& queue = scripts[indexOf(operation)];
      // A standing match leaves the queue untouched, so its scripts wait for requests that match
      // no standing reply.
      if (standingOne != nullptr) {
        reply = *standingOne;
      } else if (queue.empty()) {
        reply = defaultReply(operation);
      } else {
        reply = std::move(queue.front());
        queue.pop_front();
      }
      // Set before the record is published, so waiters never see it change.
      record.refused = reply.streamReset == Http2Error::refusedStream;
      records.push_back(std::move(record));
      changed.notify_all();
    }
    // reply is a private copy, so its fields can be moved into the response after the lock is
    // released.
    response.status = reply.status;
    response.contentType = reply.contentType;
    response.body = std::move(reply.body);
    response.headers = std::move(reply.headers);
    response.closeDelimited = reply.closeDelimited;
    response.delay = reply.delay;
    response.held = reply.held;
    response.dropConnection = reply.dropConnection;
    response.resetConnection = reply.resetConnection;
    response.streamReset = reply.streamReset;
    response.bodyBeforeReset = reply.bodyBeforeReset;
    response.goaway = reply.goaway;
    return response;
  }
};

// impl is heap-allocated and never moves, so the handler's reference stays valid until stop() has
// joined the server's threads.
SandboxAdService::SandboxAdService(std::string hostName, HttpVersions versions)
    : impl_(std::make_unique<Impl>(hostName, TestCertificates::make(hostName))) {
  Impl& impl = *impl_;
  try {
    impl.server = std::make_unique<HttpsServer>(
        impl.certificates.serverCertificate(), impl.certificates.serverKey(),
        [&impl](const HttpsRequest& request) { return impl.handle(request); }, versions);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(impl.caFile, ignored);
    throw;
  }
}

// Stopping first joins every connection thread, so no handler is still using Impl when it is
// destroyed.
SandboxAdService::~SandboxAdService() {
  impl_->server->stop();
  std::error_code ignored;
  std::filesystem::remove(impl_->caFile, ignored);
}

const std::string& SandboxAdService::host() const noexcept { return impl_->host; }
int SandboxAdService::port() const noexcept { return impl_->server->port(); }
// Carries no port, so clients must be routed to port() separately, as connectTo does.
std::string SandboxAdService::endpoint() const { return "https://" + impl_->host + "/graphql"; }
const std::string& SandboxAdService::caFile() const noexcept { return impl_->caFile; }
std::string SandboxAdService::connectTo() const {
  return impl_->host + ":443:127.0.0.1:" + std::to_string(impl_->server->port());
}

// Queued replies are used in the order scripted, one per request of that operation that matches no
// standing reply.
void SandboxAdService::script(Operation operation, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[indexOf(operation)].push_back(std::move(reply));
}

void SandboxAdService::setDefaultReply(Operation operation, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[indexOf(operation)] = std::move(reply);
}

// Appended after any earlier ones, which keep precedence over it when both match.
void SandboxAdService::answerAlways(RequestMatch match, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->standing.emplace_back(std::move(match), std::move(reply));
}

void SandboxAdService::releaseHeldReplies() { impl_->server->releaseHeldReplies(); }

void SandboxAdService::setVersions(HttpVersions versions) { impl_->server->setVersions(versions); }

// Returns a copy, so later requests do not change the returned vector.
std::vector<RecordedRequest> SandboxAdService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<RecordedRequest> SandboxAdService::requests(Operation operation) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& record : impl_->records) {
    if (record.operation == operation) matching.push_back(record);
  }
  return matching;
}

std::size_t SandboxAdService::requestCount(Operation operation) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const RecordedRequest& record : impl_->records) count += record.operation == operation ? 1 : 0;
  return count;
}

// The count is rechecked under the lock on every notify. The result is the predicate's value when
// the wait ends, so it is true when the count was reached just as the timeout expired.
bool SandboxAdService::waitForRequests(Operation operation, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const RecordedRequest& record : impl_->records) seen += record.operation == operation ? 1 : 0;
    return seen >= count;
  });
}

std::size_t SandboxAdService::tlsConnectionCount() const noexcept {
  return impl_->server->connectionCount();
}

std::size_t SandboxAdService::connectionsWithoutRequestCount() const noexcept {
  return impl_->server->connectionsWithoutRequestCount();
}

std::size_t SandboxAdService::clientRecordCount() const noexcept { return impl_->server->clientRecordCount(); }

void SandboxAdService::setStreamsPerConnection(std::size_t count) { impl_->server->setStreamsPerConnection(count); }

std::size_t SandboxAdService::unprocessedStreamCount() const noexcept {
  return impl_->server->unprocessedStreamCount();
}

}  // namespace telvo::sandbox
