/*
 * Runs each HTTP request through a chain of steps: the interceptor adapts it on the request queue,
 * the transfer loop sends it, the serialization queue decodes the body, and the caller's delivery
 * queue gets the value or error. A failed attempt goes to the root queue, where the interceptor
 * decides whether to retry after a delay. Per-request state lives in Pending records in one map
 * under the mutex. Every step carries the request id and attempt number and acts only if find
 * confirms the record is in the expected phase. A request is delivered by whichever of complete or
 * cancelAll removes its record from the map.
 */
#include <TelvoAds/platform/http/SessionCore.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/http/HttpSession.h>

#include <atomic>
#include <cmath>
#include <string>
#include <utility>

namespace telvo::platform::detail {
namespace {

// Longer time-outs and waits are treated as this long; keeps every conversion in range.
constexpr double kLongestSeconds = 1.0e9;

// Zero, negative and NaN inputs all give 0 ms, since NaN fails the comparison. Other values round
// up, so 0.0001 s gives 1 ms and 2.5 s gives 2500 ms. The clamp keeps the product inside int64:
// 1e12 s becomes 1e9 s, which is 1e12 ms.
std::chrono::milliseconds millisecondsOf(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
  const double clamped = std::min(seconds, kLongestSeconds);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(clamped * 1000.0)));
}

// The error used when a request ends because the session was invalidated or is gone. It has no
// curl code, no HTTP status and no text.
HttpError cancelledError() { return HttpError(HttpError::Kind::cancelled, 0, 0, {}); }

}  // namespace

// One request in flight. The pair (attempt, phase) names the only step allowed to act on it next.
// attempt starts at 1 and grows by one per retry. retryCount counts retries already granted and is
// what the interceptor is shown.
struct SessionCore::Pending {
  std::uint64_t id = 0;
  HttpRequest request;
  std::shared_ptr<const ResponseHandler> handler;
  std::shared_ptr<DispatchQueue> deliveryQueue;
  int retryCount = 0;
  std::uint64_t attempt = 0;
  Phase phase = Phase::adapting;
};

// loop_ is declared after configuration_, so the lambda below may read configuration_ while loop_
// is being initialized.
SessionCore::SessionCore(SessionConfiguration configuration, std::shared_ptr<DispatchQueue> rootQueue,
                         std::shared_ptr<DispatchQueue> requestQueue, std::shared_ptr<DispatchQueue> serializationQueue,
                         std::shared_ptr<RequestInterceptor> interceptor)
    : configuration_(std::move(configuration)),
      rootQueue_(std::move(rootQueue)),
      requestQueue_(std::move(requestQueue)),
      serializationQueue_(std::move(serializationQueue)),
      interceptor_(std::move(interceptor)),
      loop_([this] {
        TransferLoopSettings settings;
        settings.trustedCertificatesFile = configuration_.trustedCertificatesFile;
        // Each override becomes a "host:port:address:addressPort" connect-to entry. An address
        // containing a colon is taken as IPv6 and bracketed, so its own colons are not read as
        // field separators.
        for (const HostOverride& route : configuration_.hostOverrides) {
          const bool ipv6 = route.address.find(':') != std::string::npos;
          settings.connectTo.push_back(route.host + ":" + std::to_string(route.port) + ":" +
                                       (ipv6 ? "[" + route.address + "]" : route.address) + ":" +
                                       std::to_string(route.addressPort));
        }
        return settings;
      }()) {}

template <typename Step>
void SessionCore::on(const std::shared_ptr<DispatchQueue>& queue, Step step) {
  // The task holds only a weak pointer, so queued work never keeps the core alive. If the core is
  // destroyed first, the step is silently dropped. The lambda is mutable so the step may move out
  // of its own captures.
  queue->async([weak = weak_from_this(), step = std::move(step)]() mutable {
    if (auto self = weak.lock()) step(*self);
  });
}

void SessionCore::submit(HttpRequest request, std::shared_ptr<const ResponseHandler> handler,
                         std::shared_ptr<DispatchQueue> deliveryQueue) {
  // Aggregate initialization leaves id and attempt at 0, retryCount at 0 and phase at adapting
  // until the record is registered.
  auto pending = std::make_shared<Pending>(Pending{0, std::move(request), std::move(handler), std::move(deliveryQueue)});
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!invalidated_) {
      // nextId_ starts at 1, so id 0 never names a registered request and below marks "rejected".
      id = nextId_++;
      pending->id = id;
      // Attempt 1 matches the attempt passed to scheduleAdapt below, so the first adapt step
      // passes find.
      pending->attempt = 1;
      pending_.emplace(id, pending);
    }
  }
  if (id == 0) {
    // After invalidation the request is never registered and is answered as cancelled, still
    // asynchronously on its delivery queue.
    pending->deliveryQueue->async([handler = pending->handler] { handler->deliver(nullptr, cancelledError()); });
    return;
  }
  // The request itself is never changed once registered.
  scheduleAdapt(id, 1, pending->request);
}

// The flag is set before the map is drained, so a racing submit cannot register a record after
// cancelAll has emptied the map. Stopping the loop first means no new transfer result is posted
// during the drain. Steps already queued find no record and return.
void SessionCore::invalidate() {
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
  }
  loop_.stop();
  cancelAll();
}

// Returns null once the record is completed, cancelled, or has moved on. For example, a late adapt
// answer for attempt 1 is ignored after a retry has made the record attempt 2.
SessionCore::Pending* SessionCore::find(std::uint64_t id, std::uint64_t attempt, Phase phase) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return nullptr;
  Pending& pending = *found->second;
  return pending.attempt == attempt && pending.phase == phase ? &pending : nullptr;
}

void SessionCore::scheduleAdapt(std::uint64_t id, std::uint64_t attempt, HttpRequest request) {
  on(requestQueue_, [id, attempt, request = std::move(request)](SessionCore& core) { core.adapt(id, attempt, request); });
}

// Without an interceptor the request passes through unchanged, synchronously on this queue. With
// one, the answered flag lets only the first answer through. A hook that answers and then throws,
// or answers twice, has its extra results dropped. A thrown exception becomes an adaptationFailed
// error.
void SessionCore::adapt(std::uint64_t id, std::uint64_t attempt, const HttpRequest& request) {
  const auto deliver = [weak = weak_from_this(), id, attempt](AdaptResult result) {
    if (auto self = weak.lock()) self->onAdapted(id, attempt, std::move(result));
  };
  if (interceptor_ == nullptr) {
    deliver(request);
    return;
  }
  // The session is gone once this fails; its destructor completes the request as cancelled.
  const std::shared_ptr<HttpSession> session = owner_.lock();
  if (session == nullptr) return;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    interceptor_->adapt(request, *session, [deliver, answered](AdaptResult result) {
      if (!answered->exchange(true)) deliver(std::move(result));
    });
  } catch (const std::exception& exception) {
    if (!answered->exchange(true)) deliver(HttpError(HttpError::Kind::adaptationFailed, 0, 0, exception.what()));
  } catch (...) {
    if (!answered->exchange(true)) deliver(HttpError(HttpError::Kind::adaptationFailed, 0, 0, "the adapt hook failed"));
  }
}

void SessionCore::onAdapted(std::uint64_t id, std::uint64_t attempt, AdaptResult result) {
  // An adapt error is handed to the root queue, because attemptFailed must run there. The phase is
  // still adapting, which is the phase it checks for.
  if (HttpError* error = std::get_if<HttpError>(&result)) {
    on(rootQueue_, [id, attempt, error = std::move(*error)](SessionCore& core) mutable {
      core.attemptFailed(id, attempt, Phase::adapting, std::move(error));
    });
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Pending* pending = find(id, attempt, Phase::adapting);
    if (pending == nullptr) return;
    // Moving to transferring under the lock ensures only one adapt answer per attempt can start a
    // transfer. The spec is built and the transfer started outside the lock.
    pending->phase = Phase::transferring;
  }
  // The adapted copy shares the request's fixed parts; only its time-out can differ.
  TransferSpec spec = transferSpecFor(std::get<HttpRequest>(result));
  loop_.start(std::move(spec), [weak = weak_from_this(), root = rootQueue_, serialization = serializationQueue_, id,
                                attempt](TransferResult transfer) {
    // Runs on the I/O thread, which must never own the core: post, and lock only on the next queue. A body goes
    // straight to decoding; only failures take the root queue's retry path.
    const bool decodable = transfer.code == CURLE_OK && !transfer.body.empty();
    (decodable ? serialization : root)->async([weak, id, attempt, transfer = std::move(transfer)]() mutable {
      // Failures reach onTransferDone on the root queue and bodies reach it on the serialization
      // queue. This routing is what lets its failure branches call attemptFailed directly.
      if (auto self = weak.lock()) self->onTransferDone(id, attempt, std::move(transfer));
    });
  });
}

TransferSpec SessionCore::transferSpecFor(const HttpRequest& request) const {
  TransferSpec spec;
  spec.url = request.url();
  for (const HttpHeader& header : request.headers()) {
    // curl drops a header written with nothing after the colon; a semicolon sends it with an empty value.
    spec.headerLines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // Suppress curl's own defaults so that only the caller's headers and HTTP's own go out.
  if (!request.headers().contains("Accept")) spec.headerLines.emplace_back("Accept:");
  // An empty "Name:" line suppresses curl's default header of that name, unless the caller set the
  // header itself.
  if (!request.headers().contains("Expect")) spec.headerLines.emplace_back("Expect:");
  spec.body = request.body();
  // A per-request time-out overrides the session's. Either one is converted with millisecondsOf,
  // so a zero or negative value becomes 0 ms.
  spec.idleTimeout = millisecondsOf(request.timeoutInterval().value_or(configuration_.timeoutIntervalForRequest));
  spec.resourceTimeout = millisecondsOf(configuration_.timeoutIntervalForResource);
  spec.maximumResponseBytes = configuration_.maximumResponseBytes;
  return spec;
}

// The two failure branches run on the root queue, because onAdapted routes them there. The success
// branch runs on the serialization queue.
void SessionCore::onTransferDone(std::uint64_t id, std::uint64_t attempt, TransferResult result) {
  const int status = static_cast<int>(result.status);
  if (result.code != CURLE_OK) {
    // The curl code and the HTTP status, if any, are kept in the error. Only a curl time-out is
    // classed as timedOut.
    const auto kind =
        result.code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::timedOut : HttpError::Kind::transport;
    attemptFailed(id, attempt, Phase::transferring, HttpError(kind, result.code, status, std::move(result.errorText)));
    return;
  }
  if (result.body.empty()) {
    attemptFailed(id, attempt, Phase::transferring, HttpError(HttpError::Kind::emptyResponse, 0, status, {}));
    return;
  }
  // A reply body: on the serialization queue from here.
  std::shared_ptr<const ResponseHandler> handler;
  {
    std::lock_guard lock(mutex_);
    Pending* pending = find(id, attempt, Phase::transferring);
    if (pending == nullptr) return;
    // The decoding phase makes a duplicate transfer result for this attempt a no-op. Decoding then
    // runs outside the lock.
    pending->phase = Phase::decoding;
    handler = pending->handler;
  }
  DecodeOutcome outcome = handler->decode(result.body);
  if (auto* failure = std::get_if<DecodingFailure>(&outcome)) {
    // A decoding failure has to hop to the root queue because attemptFailed asserts it runs there.
    // The status is carried along for the error.
    on(rootQueue_, [id, attempt, status, description = std::move(failure->description)](SessionCore& core) mutable {
      core.attemptFailed(id, attempt, Phase::decoding,
                         HttpError(HttpError::Kind::decodingFailed, 0, status, std::move(description)));
    });
    return;
  }
  // A successful decode completes directly from the serialization queue. complete delivers inline
  // if that is also the delivery queue.
  complete(id, std::get<std::shared_ptr<void>>(std::move(outcome)), std::nullopt);
}

// Moving to deciding turns any second failure report for this attempt into a no-op. The request
// and retry count are copied under the lock so the interceptor can be called without holding it.
void SessionCore::attemptFailed(std::uint64_t id, std::uint64_t attempt, Phase phase, HttpError error) {
  TELVO_ASSERT_ON_QUEUE(rootQueue_);
  std::optional<HttpRequest> request;
  int retryCount = 0;
  {
    std::lock_guard lock(mutex_);
    Pending* pending = find(id, attempt, phase);
    if (pending == nullptr) return;
    pending->phase = Phase::deciding;
    request = pending->request;
    retryCount = pending->retryCount;
  }
  // Without an interceptor there is never a retry, and the original error is delivered.
  if (interceptor_ == nullptr) {
    complete(id, nullptr, std::move(error));
    return;
  }
  const std::shared_ptr<HttpSession> session = owner_.lock();
  // When the session is gone, the request ends as cancelled rather than with the attempt's own
  // error.
  if (session == nullptr) {
    complete(id, nullptr, cancelledError());
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Only the first decision counts. The decision is always posted to the root queue, even when the
  // hook answers synchronously there, so onRetryDecision runs as a separate task.
  const auto decide = [weak = weak_from_this(), id, attempt, error, answered](RetryDecision decision) {
    if (answered->exchange(true)) return;
    if (auto self = weak.lock()) {
      self->on(self->rootQueue_, [id, attempt, decision, error](SessionCore& core) {
        core.onRetryDecision(id, attempt, decision, error);
      });
    }
  };
  try {
    interceptor_->retry(*request, retryCount, *session, error, decide);
  } catch (...) {
    // A throwing retry hook counts as "do not retry". If the hook had already answered, the
    // answered flag drops this call.
    decide(RetryDecision::doNotRetry());
  }
}

void SessionCore::onRetryDecision(std::uint64_t id, std::uint64_t attempt, RetryDecision decision, HttpError error) {
  {
    std::lock_guard lock(mutex_);
    Pending* pending = find(id, attempt, Phase::deciding);
    if (pending == nullptr) return;
    // A granted retry raises retryCount, so the interceptor sees 1 on the next failure, 2 on the
    // one after, and so on. The phase moves to waiting for the timer.
    if (decision.shouldRetry()) {
      pending->retryCount += 1;
      pending->phase = Phase::waiting;
    }
  }
  if (!decision.shouldRetry()) {
    // A refusal ends the request with the error of the failed attempt.
    complete(id, nullptr, std::move(error));
    return;
  }
  // The delay goes through millisecondsOf, so a negative delay retries at once. For example, 1.5 s
  // becomes 1500 ms, which is 1,500,000,000 ns. The 1e9 s cap gives 1e18 ns, which still fits in
  // int64.
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(millisecondsOf(decision.delay()));
  rootQueue_->asyncAfter(wait, [weak = weak_from_this(), id, attempt] {
    if (auto self = weak.lock()) self->onRetryWaitOver(id, attempt);
  });
}

void SessionCore::onRetryWaitOver(std::uint64_t id, std::uint64_t attempt) {
  std::optional<HttpRequest> request;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(mutex_);
    Pending* pending = find(id, attempt, Phase::waiting);
    if (pending == nullptr) return;
    // The record can still be here after invalidation if invalidate has set the flag but not yet
    // drained the map. It then ends as cancelled instead of starting a new attempt.
    if (!invalidated_) {
      // The new attempt number makes any late callback of the old attempt fail find. For example,
      // attempt 1 becomes attempt 2 and scheduleAdapt receives 2.
      pending->attempt += 1;
      pending->phase = Phase::adapting;
      next = pending->attempt;
      request = pending->request;
    }
  }
  if (!request) {
    complete(id, nullptr, cancelledError());
    return;
  }
  scheduleAdapt(id, next, std::move(*request));
}

void SessionCore::complete(std::uint64_t id, std::shared_ptr<void> value, std::optional<HttpError> error) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    // Removing the record under the lock makes the first completer the only one to deliver. Later
    // calls for the same id, and cancelAll, find nothing.
    if (found == pending_.end()) return;
    pending = std::move(found->second);
    pending_.erase(found);
  }
  // Already on the delivery queue (a caller that decodes where it is delivered to): deliver within this task
  // rather than hand over to the same thread once more.
  if (pending->deliveryQueue->isCurrent()) {
    pending->handler->deliver(std::move(value), std::move(error));
    return;
  }
  // The value and error are captured by value, so the handler receives them after this call has
  // returned.
  pending->deliveryQueue->async([handler = pending->handler, value = std::move(value), error = std::move(error)] {
    handler->deliver(value, error);
  });
}

// The swap empties the map in one step under the lock. Handlers are then called outside it, each
// asynchronously with a cancelled error, even when the delivery queue is the current one.
void SessionCore::cancelAll() {
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> cancelled;
  {
    std::lock_guard lock(mutex_);
    cancelled.swap(pending_);
  }
  for (auto& [id, pending] : cancelled) {
    pending->deliveryQueue->async([handler = pending->handler] { handler->deliver(nullptr, cancelledError()); });
  }
}

}  // namespace telvo::platform::detail
