#include <sandbox/Http2Connection.h>

#include <sandbox/CutConnection.h>
#include <sandbox/LowerCased.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <poll.h>

namespace telvo::sandbox {
namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Output is produced ahead of the socket only up to this much, so a large reply is not copied whole.
constexpr std::size_t kOutputHighWater = 256 * 1024;
constexpr int kMaxWriteChunk = 1 << 20;
constexpr std::int64_t kLongestPoll = 60 * 60 * 1000;  // ms; a later due time is reached over several polls
// What waits for the ACK of a PING waits this long at most...
constexpr std::chrono::milliseconds kAckWait{1000};
// ...and after the ACK a little more, so the client is done with the frames before its next read finds what follows.
constexpr std::chrono::milliseconds kGraceAfterAck{20};
using PingPayload = std::array<std::uint8_t, 8>;
constexpr PingPayload kCutPing = {'c', 'u', 't', 0, 0, 0, 0, 0};
// Replies wait at most this long for the client to acknowledge the connection's SETTINGS.
constexpr std::chrono::milliseconds kSettingsAckWait{1000};
// How often held replies look for their release.
constexpr std::int64_t kHeldReplyCheck = 5;  // ms

struct SessionDeleter {
  void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const noexcept { nghttp2_session_callbacks_del(callbacks); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;

std::string_view viewOf(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

/// The payload of the PING a reset of `streamId` after its reply began waits for: "rst", a zero, the stream id.
PingPayload resetPing(std::int32_t streamId) {
  PingPayload payload = {'r', 's', 't', 0};
  const auto id = static_cast<std::uint32_t>(streamId);
  for (int i = 0; i < 4; ++i) payload[7 - i] = static_cast<std::uint8_t>(id >> (8 * i));
  return payload;
}

/// The stream whose resetPing() `payload` is, if it is one.
std::optional<std::int32_t> streamOfResetPing(const std::uint8_t* payload) {
  if (!std::equal(payload, payload + 4, resetPing(0).begin())) return std::nullopt;
  std::uint32_t id = 0;
  for (int i = 4; i < 8; ++i) id = (id << 8) | payload[i];
  return static_cast<std::int32_t>(id);
}

/// One HTTP/2 connection's state; all of it belongs to the connection's thread.
class Connection {
 public:
  Connection(SSL* ssl, int fd, const Http2Shared& shared, std::size_t number)
      : ssl_(ssl), fd_(fd), shared_(shared), number_(number) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Http2Ending run();

 private:
  using Clock = std::chrono::steady_clock;
  /// A PING something waits for before it happens, so that it reaches the client in a later read than the frames
  /// written before the PING. A client that reads them together may make less of those frames: libcurl 7.88 drops a
  /// reply's HEADERS read together with its stream's RST_STREAM, and reports an empty reply rather than a stream's
  /// reset read together with the close. Due on the ACK and a little more, or kAckWait after the PING went out.
  struct AwaitedPing {
    PingPayload payload;
    std::optional<Clock::time_point> due{};  // set once the PING is out: then by its ACK

    bool reached(Clock::time_point now) const { return due && now >= *due; }
  };
  struct Stream {
    std::int32_t id = 0;
    HttpsRequest request;
    bool tooLarge = false;
    bool handedOff = false;
    std::string replyBody;
    std::size_t replySent = 0;
    // A reset due once the reply's HEADERS and this much of its body are out, and the client has read them.
    struct ResetAfterReply {
      std::uint32_t code;
      std::size_t bodyBytes;
      std::optional<AwaitedPing> ping{};  // submitted once they are out
    };
    std::optional<ResetAfterReply> resetAfterReply;
  };
  struct Reply {
    std::int32_t streamId;
    HttpsResponse response;
    // Held until the server's releases pass this count.
    std::uint64_t releasesBefore = 0;
  };
  /// A cut the connection owes: at once, or once the client has read the frames a reply sends with it (their
  /// PING is answered).
  struct Cut {
    bool reset = false;
    bool afterFrames = false;
    std::optional<std::int32_t> awaitedReset{};  // the stream whose RST_STREAM is still to be written
    std::optional<std::pair<std::uint32_t, std::int32_t>> awaitedGoaway{};  // error code and last stream of a GOAWAY
    std::optional<AwaitedPing> ping{};  // submitted once those frames are out

    bool framesWritten() const { return !awaitedReset && !awaitedGoaway; }
  };
  enum class ReadOutcome { more, closed, failed };

  bool startSession();
  ReadOutcome receive();
  /// Sends what nghttp2 has to send until it has nothing more or the socket would block.
  bool send();
  bool produce();
  bool flush();
  /// Milliseconds until the earliest delayed reply is due, for poll(); -1 when none will be answered.
  int pollTimeout() const;
  bool answerDueReplies();
  bool answer(std::int32_t streamId, HttpsResponse response);
  bool submitGoaway(std::int32_t streamId, const ScriptedGoaway& goaway);
  bool submitResponse(Stream& stream, HttpsResponse response);
  bool handOff(Stream& stream);
  bool countRequestStream(std::int32_t streamId);
  /// Submits a PING with `payload` into `slot`, which then waits for its ACK.
  bool submitAwaitedPing(std::optional<AwaitedPing>& slot, const PingPayload& payload);
  /// The PING awaited with `payload`, if one is.
  AwaitedPing* awaitedPing(const std::uint8_t* payload);
  /// Submits the PING that follows the frames a cut waits for, once they are out.
  bool pingAfterFrames();
  /// Resets the streams whose reply the client has read as far as it was to go.
  bool resetStreamsReadSoFar();
  bool resetOwed(std::int32_t streamId) const;
  bool cutIsDue() const;
  void noteWritten(const nghttp2_frame& frame, bool sent);
  /// Counts this connection among those without a request, or takes it out, as what it carried says now.
  void noteRequests();

  static Connection& of(void* userData) { return *static_cast<Connection*>(userData); }
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* header, void* userData);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t flags, void* userData);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t streamId, const std::uint8_t* data,
                         std::size_t length, void* userData);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int errorCode, void* userData);
  static int onStreamClosed(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* userData);
  static ssize_t readReplyBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                               std::uint32_t* dataFlags, nghttp2_data_source* source, void* userData);

  SSL* ssl_;
  int fd_;
  const Http2Shared& shared_;
  std::size_t number_;
  SessionPtr session_;

  std::map<std::int32_t, Stream> streams_;  // node-based: a stream's reply body stays put while nghttp2 reads it
  std::multimap<Clock::time_point, Reply> delayed_;  // by due time; replies due together keep their order
  std::vector<Reply> held_;  // in order of arrival
  std::string output_;
  std::size_t outputSent_ = 0;
  bool writeBlocked_ = false;
  std::optional<Cut> cut_;
  std::int32_t highestStreamId_ = 0;
  std::size_t requestStreams_ = 0;
  std::optional<std::int32_t> goawayLastStreamId_;
  // The lowest stream whose request reached the handler: the connection carried a request while no GOAWAY leaves it
  // out.
  std::optional<std::int32_t> lowestHandledStreamId_;
  bool countedWithoutRequest_ = true;
  // Until the client acknowledges the SETTINGS (or this time passes) replies wait in `delayed_`: the client then
  // writes its acknowledgement before it sees a reply, never after, and a count of its writes adds up the same way
  // whatever the timing.
  std::optional<Clock::time_point> repliesHeldUntil_;
};

Http2Ending Connection::run() {
  if (!startSession()) return Http2Ending::failed;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return Http2Ending::failed;
  // The output buffer grows and moves between a write that would block and its retry.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  repliesHeldUntil_ = Clock::now() + kSettingsAckWait;

  for (;;) {
    if (!answerDueReplies() || !resetStreamsReadSoFar()) return Http2Ending::failed;
    if (cutIsDue()) break;
    if (!send() || !pingAfterFrames() || !send()) return Http2Ending::failed;
    if (cutIsDue()) break;
    // After a GOAWAY both turn false once every stream up to its last one is done.
    if (!cut_ && outputSent_ == output_.size() && nghttp2_session_want_read(session_.get()) == 0 &&
        nghttp2_session_want_write(session_.get()) == 0) {
      return Http2Ending::serverClosed;
    }

    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0}, {shared_.stopFd, POLLIN, 0}};
    if (::poll(fds, 2, pollTimeout()) < 0) {
      if (errno == EINTR) continue;
      return Http2Ending::failed;
    }
    if (fds[1].revents != 0) {
      cutConnection(fd_, false);
      return Http2Ending::dropped;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      switch (receive()) {
        case ReadOutcome::more: break;
        case ReadOutcome::closed: return Http2Ending::peerClosed;
        case ReadOutcome::failed: return Http2Ending::failed;
      }
    }
  }
  cutConnection(fd_, cut_->reset);
  return Http2Ending::dropped;
}

bool Connection::startSession() {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) return false;
  const CallbacksPtr callbacks(rawCallbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), &onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &onFrameReceived);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &onFrameSent);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(), &onFrameNotSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &onStreamClosed);

  nghttp2_session* rawSession = nullptr;
  if (nghttp2_session_server_new(&rawSession, callbacks.get(), this) != 0) return false;
  session_.reset(rawSession);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

Connection::ReadOutcome Connection::receive() {
  // Reads until OpenSSL has nothing left: decrypted bytes it holds would not wake poll().
  std::uint8_t buffer[16 * 1024];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      if (nghttp2_session_mem_recv(session_.get(), buffer, static_cast<std::size_t>(n)) < 0) {
        return ReadOutcome::failed;
      }
      if (cut_ && !cut_->afterFrames) return ReadOutcome::more;  // dropped: what else the client sent goes unread
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ: return ReadOutcome::more;
      case SSL_ERROR_WANT_WRITE: writeBlocked_ = true; return ReadOutcome::more;
      case SSL_ERROR_ZERO_RETURN: return ReadOutcome::closed;
      case SSL_ERROR_SYSCALL: return ReadOutcome::closed;  // end of file without close_notify, or stop()
      default: return ReadOutcome::failed;
    }
  }
}

bool Connection::send() {
  for (;;) {
    if (!produce()) return false;
    if (outputSent_ == output_.size()) return true;
    if (!flush()) return false;
    if (outputSent_ != output_.size()) return true;  // poll() says when to go on
  }
}

bool Connection::produce() {
  // Once the PING that follows a cut's frames is out, nothing more goes ahead of the cut.
  while (output_.size() - outputSent_ < kOutputHighWater && !(cut_ && cut_->ping && cut_->ping->due)) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return false;
    if (n == 0) break;
    output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::flush() {
  writeBlocked_ = false;
  while (outputSent_ < output_.size()) {
    // Never shorter than a retried write: the output only grows at its end.
    const int chunk = static_cast<int>(std::min<std::size_t>(output_.size() - outputSent_, kMaxWriteChunk));
    ERR_clear_error();
    const int n = SSL_write(ssl_, output_.data() + outputSent_, chunk);
    if (n > 0) {
      outputSent_ += static_cast<std::size_t>(n);
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_WRITE: writeBlocked_ = true; return true;
      case SSL_ERROR_WANT_READ: return true;  // poll() waits for input anyway
      default: return false;
    }
  }
  output_.clear();
  outputSent_ = 0;
  return true;
}

int Connection::pollTimeout() const {
  std::optional<Clock::time_point> wakeAt;
  if (cut_) {
    if (cut_->ping) wakeAt = cut_->ping->due;
  } else if (!delayed_.empty()) {
    wakeAt = std::max(delayed_.begin()->first, repliesHeldUntil_.value_or(Clock::time_point()));
  }
  for (const auto& [id, stream] : streams_) {
    if (stream.resetAfterReply && stream.resetAfterReply->ping && stream.resetAfterReply->ping->due) {
      wakeAt = std::min(wakeAt.value_or(Clock::time_point::max()), *stream.resetAfterReply->ping->due);
    }
  }
  const std::int64_t longest = held_.empty() ? kLongestPoll : kHeldReplyCheck;
  if (!wakeAt) return held_.empty() ? -1 : static_cast<int>(longest);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, longest));
}

bool Connection::answerDueReplies() {
  const auto now = Clock::now();
  const std::uint64_t releases = shared_.releases.load();
  std::erase_if(held_, [&](Reply& reply) {
    if (reply.releasesBefore == releases) return false;
    delayed_.emplace(now + reply.response.delay, std::move(reply));
    return true;
  });
  if (repliesHeldUntil_ && now >= *repliesHeldUntil_) repliesHeldUntil_.reset();
  if (repliesHeldUntil_) return true;
  while (!delayed_.empty() && delayed_.begin()->first <= now && !cut_) {
    auto due = delayed_.extract(delayed_.begin());
    if (!answer(due.mapped().streamId, std::move(due.mapped().response))) return false;
  }
  return true;
}

bool Connection::answer(std::int32_t streamId, HttpsResponse response) {
  const auto stream = streams_.find(streamId);
  if (stream == streams_.end()) return true;  // the client reset it meanwhile
  if (response.dropConnection) {
    cut_ = Cut{.reset = response.resetConnection, .afterFrames = response.goaway || response.streamReset};
  }
  if (response.goaway && !submitGoaway(streamId, *response.goaway)) return false;
  if (response.streamReset && response.bodyBeforeReset) {
    stream->second.resetAfterReply = Stream::ResetAfterReply{static_cast<std::uint32_t>(*response.streamReset),
                                                             std::min(*response.bodyBeforeReset, response.body.size())};
    if (cut_) cut_->awaitedReset = streamId;
    return submitResponse(stream->second, std::move(response));
  }
  if (response.streamReset) {
    const auto code = static_cast<std::uint32_t>(*response.streamReset);
    if (cut_) cut_->awaitedReset = streamId;
    return nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, streamId, code) == 0;
  }
  if (response.dropConnection) return true;
  return submitResponse(stream->second, std::move(response));
}

bool Connection::submitGoaway(std::int32_t streamId, const ScriptedGoaway& goaway) {
  std::int32_t lastTaken = 0;
  switch (goaway.lastStream) {
    case GoawayLastStream::previous: lastTaken = std::max(streamId - 2, 0); break;
    case GoawayLastStream::thisStream: lastTaken = streamId; break;
    case GoawayLastStream::none: break;
  }
  // A later GOAWAY may not take back streams an earlier one left out.
  if (goawayLastStreamId_) lastTaken = std::min(lastTaken, *goawayLastStreamId_);
  const auto code = static_cast<std::uint32_t>(goaway.error);
  if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, lastTaken, code, nullptr, 0) != 0) return false;
  goawayLastStreamId_ = lastTaken;
  if (cut_) cut_->awaitedGoaway.emplace(code, lastTaken);
  noteRequests();
  return true;
}

bool Connection::submitResponse(Stream& stream, HttpsResponse response) {
  const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  if (!bodiless) {
    if (!response.body.empty() && !response.contentType.empty()) fields.emplace_back("content-type", response.contentType);
    if (!response.closeDelimited) fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  for (auto& [name, value] : response.headers) fields.emplace_back(lowerCased(name), std::move(value));

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {  // nghttp2 copies names and values
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  const nghttp2_data_provider* body = nullptr;
  // A reply to be reset keeps its stream open after the HEADERS, with or without a body.
  if ((!bodiless && !response.body.empty()) || stream.resetAfterReply) {
    stream.replyBody = std::move(response.body);
    stream.replySent = 0;
    provider.source.ptr = &stream;
    provider.read_callback = &readReplyBody;
    body = &provider;
  }
  return nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(), body) == 0;
}

bool Connection::handOff(Stream& stream) {
  stream.handedOff = true;
  if (cut_) return true;  // the connection is as good as gone: the request reaches no handler
  if (stream.tooLarge) {
    HttpsResponse tooLarge;
    tooLarge.status = 413;
    return submitResponse(stream, std::move(tooLarge));
  }
  HttpsRequest& request = stream.request;
  if (request.authority.empty()) {
    for (const auto& [name, value] : request.headers) {
      if (name == "host") {
        request.authority = value;
        break;
      }
    }
  }
  request.connection = number_;
  // Before the handler records the request, as the release count below, so that whoever sees the record sees both.
  lowestHandledStreamId_ = std::min(lowestHandledStreamId_.value_or(stream.id), stream.id);
  noteRequests();
  HttpsResponse response;
  // Before the handler records the request: a release that follows the record must free its reply.
  const std::uint64_t releasesBefore = shared_.releases.load();
  try {
    response = shared_.handler(request);
  } catch (...) {
    return false;  // nothing may unwind through nghttp2: the connection fails instead
  }
  if (response.held) {
    held_.push_back(Reply{stream.id, std::move(response), releasesBefore});
    return true;
  }
  if (response.delay.count() > 0 || repliesHeldUntil_) {
    delayed_.emplace(Clock::now() + response.delay, Reply{stream.id, std::move(response)});
    return true;
  }
  return answer(stream.id, std::move(response));
}

bool Connection::countRequestStream(std::int32_t streamId) {
  ++requestStreams_;
  const std::size_t limit = shared_.streamsPerConnection.load();
  if (limit == 0 || requestStreams_ < limit || goawayLastStreamId_) return true;
  if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_NO_ERROR, nullptr, 0) != 0) {
    return false;
  }
  goawayLastStreamId_ = streamId;
  return true;
}

bool Connection::submitAwaitedPing(std::optional<AwaitedPing>& slot, const PingPayload& payload) {
  slot = AwaitedPing{payload};
  return nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, payload.data()) == 0;
}

Connection::AwaitedPing* Connection::awaitedPing(const std::uint8_t* payload) {
  if (cut_ && cut_->ping && std::equal(kCutPing.begin(), kCutPing.end(), payload)) return &*cut_->ping;
  const std::optional<std::int32_t> streamId = streamOfResetPing(payload);
  if (!streamId) return nullptr;
  const auto stream = streams_.find(*streamId);
  if (stream == streams_.end() || !stream->second.resetAfterReply || !stream->second.resetAfterReply->ping) {
    return nullptr;
  }
  return &*stream->second.resetAfterReply->ping;
}

bool Connection::pingAfterFrames() {
  if (!cut_ || !cut_->afterFrames || cut_->ping) return true;
  // nghttp2 may give a frame up without a word (its stream closed meanwhile): then none is awaited any more.
  if (!cut_->framesWritten() &&
      (nghttp2_session_want_write(session_.get()) != 0 || (cut_->awaitedReset && resetOwed(*cut_->awaitedReset)))) {
    return true;
  }
  return submitAwaitedPing(cut_->ping, kCutPing);
}

bool Connection::resetStreamsReadSoFar() {
  const auto now = Clock::now();
  for (auto& [id, stream] : streams_) {
    if (!stream.resetAfterReply || !stream.resetAfterReply->ping || !stream.resetAfterReply->ping->reached(now)) {
      continue;
    }
    const std::uint32_t code = stream.resetAfterReply->code;
    stream.resetAfterReply.reset();
    // Closes the stream only once the RST_STREAM goes out, so `streams_` stays as it is here.
    if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code) != 0) return false;
  }
  return true;
}

bool Connection::resetOwed(std::int32_t streamId) const {
  const auto stream = streams_.find(streamId);
  return stream != streams_.end() && stream->second.resetAfterReply;
}

bool Connection::cutIsDue() const {
  if (!cut_) return false;
  if (!cut_->afterFrames) return true;
  return outputSent_ == output_.size() && cut_->ping && cut_->ping->reached(Clock::now());
}

void Connection::noteWritten(const nghttp2_frame& frame, bool sent) {
  if (frame.hd.type == NGHTTP2_PING) {
    AwaitedPing* ping = (frame.hd.flags & NGHTTP2_FLAG_ACK) == 0 ? awaitedPing(frame.ping.opaque_data) : nullptr;
    if (ping != nullptr && !ping->due) ping->due = Clock::now() + (sent ? kAckWait : std::chrono::milliseconds(0));
    return;
  }
  if (!cut_) return;
  switch (frame.hd.type) {
    case NGHTTP2_RST_STREAM:
      if (cut_->awaitedReset == frame.hd.stream_id) cut_->awaitedReset.reset();
      break;
    case NGHTTP2_GOAWAY:
      if (cut_->awaitedGoaway == std::pair(frame.goaway.error_code, frame.goaway.last_stream_id)) {
        cut_->awaitedGoaway.reset();
      }
      break;
    default:
      break;
  }
}

void Connection::noteRequests() {
  const bool without =
      !lowestHandledStreamId_ || (goawayLastStreamId_ && *lowestHandledStreamId_ > *goawayLastStreamId_);
  if (without == countedWithoutRequest_) return;
  countedWithoutRequest_ = without;
  if (without) {
    shared_.connectionsWithoutRequest.fetch_add(1);
  } else {
    shared_.connectionsWithoutRequest.fetch_sub(1);
  }
}

int Connection::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* header, void* userData) {
  Connection& self = of(userData);
  // Seen here, before nghttp2 ignores the streams that open after its GOAWAY went out.
  if (header->type == NGHTTP2_HEADERS && header->stream_id > self.highestStreamId_) {
    self.highestStreamId_ = header->stream_id;
    if (self.goawayLastStreamId_ && header->stream_id > *self.goawayLastStreamId_) {
      self.shared_.unprocessedStreams.fetch_add(1);
    }
  }
  return 0;
}

int Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Connection& self = of(userData);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // A stream that opened after the GOAWAY was submitted but before it was sent: nghttp2 closes it on sending.
  if (self.goawayLastStreamId_ && frame->hd.stream_id > *self.goawayLastStreamId_) return 0;
  Stream& stream = self.streams_[frame->hd.stream_id];
  stream.id = frame->hd.stream_id;
  stream.request.version = HttpVersion::http2;
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                         void* userData) {
  Connection& self = of(userData);
  const auto stream = self.streams_.find(frame->hd.stream_id);
  if (stream == self.streams_.end() || stream->second.handedOff) return 0;
  HttpsRequest& request = stream->second.request;
  const std::string_view field = viewOf(name, nameLength);
  const std::string_view text = viewOf(value, valueLength);
  if (field == ":method") {
    request.method = text;
  } else if (field == ":path") {
    request.path = text.substr(0, text.find('?'));
  } else if (field == ":authority") {
    request.authority = text;
  } else if (field.empty() || field.front() != ':') {  // nghttp2 has checked the other pseudo-headers
    request.headers.emplace_back(field, text);
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                            std::size_t length, void* userData) {
  Connection& self = of(userData);
  const auto stream = self.streams_.find(streamId);
  if (stream == self.streams_.end() || stream->second.handedOff) return 0;
  std::string& body = stream->second.request.body;
  if (stream->second.tooLarge || body.size() + length > HttpsServer::maxBodyBytes) {
    stream->second.tooLarge = true;
    body.clear();
  } else {
    body.append(reinterpret_cast<const char*>(data), length);
  }
  return 0;
}

int Connection::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Connection& self = of(userData);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    self.repliesHeldUntil_.reset();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    AwaitedPing* ping = self.awaitedPing(frame->ping.opaque_data);
    if (ping != nullptr && ping->due) ping->due = std::min(*ping->due, Clock::now() + kGraceAfterAck);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const auto stream = self.streams_.find(frame->hd.stream_id);
  if (stream == self.streams_.end()) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      !self.countRequestStream(frame->hd.stream_id)) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !stream->second.handedOff &&
      !self.handOff(stream->second)) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Connection& self = of(userData);
  self.noteWritten(*frame, true);
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    const auto stream = self.streams_.find(frame->hd.stream_id);
    if (stream == self.streams_.end() || !stream->second.resetAfterReply) return 0;
    auto& reset = *stream->second.resetAfterReply;
    if (reset.ping || stream->second.replySent < reset.bodyBytes) return 0;
    // The RST_STREAM waits for this PING's ACK: see resetStreamsReadSoFar().
    if (!self.submitAwaitedPing(reset.ping, resetPing(stream->first))) return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* userData) {
  of(userData).noteWritten(*frame, false);
  return 0;
}

int Connection::onStreamClosed(nghttp2_session*, std::int32_t streamId, std::uint32_t, void* userData) {
  of(userData).streams_.erase(streamId);
  return 0;
}

ssize_t Connection::readReplyBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                  std::uint32_t* dataFlags, nghttp2_data_source* source, void*) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  // A reply to be reset goes out only in part and never ends: the reset follows what was sent.
  const std::size_t end = stream.resetAfterReply ? stream.resetAfterReply->bodyBytes : stream.replyBody.size();
  if (stream.resetAfterReply && stream.replySent == end) return NGHTTP2_ERR_DEFERRED;
  const std::size_t n = std::min(length, end - stream.replySent);
  std::memcpy(buffer, stream.replyBody.data() + stream.replySent, n);
  stream.replySent += n;
  if (!stream.resetAfterReply && stream.replySent == stream.replyBody.size()) *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

Http2Ending serveHttp2(SSL* ssl, int fd, const Http2Shared& shared, std::size_t connectionNumber) {
  Connection connection(ssl, fd, shared, connectionNumber);
  return connection.run();
}

}  // namespace telvo::sandbox
