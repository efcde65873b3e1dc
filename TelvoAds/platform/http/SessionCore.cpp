#include <TelvoAds/platform/http/SessionCore.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/http/HttpSession.h>

#include <cmath>
#include <string>
#include <utility>

namespace telvo::platform::detail {
namespace {

// Longer time-outs and waits are treated as this long; keeps every conversion in range.
constexpr double kLongestSeconds = 1.0e9;

std::chrono::milliseconds millisecondsOf(double seconds) {
  if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
  const double clamped = std::min(seconds, kLongestSeconds);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(clamped * 1000.0)));
}

HttpError cancelledError() { return HttpError(HttpError::Kind::cancelled, 0, 0, {}); }

}  // namespace

struct SessionCore::Pending {
  std::uint64_t id = 0;
  HttpRequest request;
  std::shared_ptr<const ResponseHandler> handler;
  std::shared_ptr<DispatchQueue> deliveryQueue;
  int retryCount = 0;
  std::uint64_t attempt = 0;
  Phase phase = Phase::adapting;
};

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
        for (const HostOverride& route : configuration_.hostOverrides) {
          const bool ipv6 = route.address.find(':') != std::string::npos;
          settings.connectTo.push_back(route.host + ":" + std::to_string(route.port) + ":" +
                                       (ipv6 ? "[" + route.address + "]" : route.address) + ":" +
                                       std::to_string(route.addressPort));
        }
        return settings;
      }()) {}

template <typename Step>
void SessionCore::onRoot(Step step) {
  rootQueue_->async([weak = weak_from_this(), step = std::move(step)]() mutable {
    if (auto self = weak.lock()) step(*self);
  });
}

void SessionCore::submit(HttpRequest request, std::shared_ptr<const ResponseHandler> handler,
                         std::shared_ptr<DispatchQueue> deliveryQueue) {
  auto pending = std::make_shared<Pending>(Pending{0, std::move(request), std::move(handler), std::move(deliveryQueue)});
  rootQueue_->async([self = shared_from_this(), pending = std::move(pending)]() mutable {
    self->registerRequest(std::move(pending));
  });
}

void SessionCore::invalidate() {
  invalidated_.store(true);
  loop_.stop();
  rootQueue_->async([self = shared_from_this()] { self->cancelAll(); });
}

void SessionCore::registerRequest(std::shared_ptr<Pending> pending) {
  TELVO_ASSERT_ON_QUEUE(rootQueue_);
  if (invalidated_.load()) {
    auto handler = pending->handler;
    pending->deliveryQueue->async([handler] { handler->deliver(nullptr, cancelledError()); });
    return;
  }
  pending->id = nextId_++;
  Pending& registered = *pending;
  pending_.emplace(pending->id, std::move(pending));
  startAttempt(registered);
}

SessionCore::Pending* SessionCore::find(std::uint64_t id, std::uint64_t attempt, Phase phase) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return nullptr;
  Pending& pending = *found->second;
  return pending.attempt == attempt && pending.phase == phase ? &pending : nullptr;
}

void SessionCore::startAttempt(Pending& pending) {
  pending.attempt += 1;
  pending.phase = Phase::adapting;
  requestQueue_->async([weak = weak_from_this(), id = pending.id, attempt = pending.attempt,
                        request = pending.request] {
    if (auto self = weak.lock()) self->adapt(id, attempt, request);
  });
}

void SessionCore::adapt(std::uint64_t id, std::uint64_t attempt, const HttpRequest& request) {
  const auto deliver = [weak = weak_from_this(), id, attempt](AdaptResult result) {
    if (auto self = weak.lock()) {
      self->onRoot([id, attempt, result = std::move(result)](SessionCore& core) mutable {
        core.onAdapted(id, attempt, std::move(result));
      });
    }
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
  Pending* pending = find(id, attempt, Phase::adapting);
  if (pending == nullptr) return;
  if (HttpError* error = std::get_if<HttpError>(&result)) {
    attemptFailed(*pending, std::move(*error));
    return;
  }
  pending->phase = Phase::transferring;
  // The adapted copy shares the request's fixed parts; only its time-out can differ.
  TransferSpec spec = transferSpecFor(std::get<HttpRequest>(result));
  loop_.start(std::move(spec), [weak = weak_from_this(), root = rootQueue_, id, attempt](TransferResult transfer) {
    // Runs on the I/O thread, which must never own the core: post, and lock only on the root queue.
    root->async([weak, id, attempt, transfer = std::move(transfer)]() mutable {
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
  if (!request.headers().contains("Expect")) spec.headerLines.emplace_back("Expect:");
  spec.body = request.body();
  spec.idleTimeout = millisecondsOf(request.timeoutInterval().value_or(configuration_.timeoutIntervalForRequest));
  spec.resourceTimeout = millisecondsOf(configuration_.timeoutIntervalForResource);
  return spec;
}

void SessionCore::onTransferDone(std::uint64_t id, std::uint64_t attempt, TransferResult result) {
  Pending* pending = find(id, attempt, Phase::transferring);
  if (pending == nullptr) return;
  const int status = static_cast<int>(result.status);
  if (result.code != CURLE_OK) {
    const auto kind =
        result.code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::timedOut : HttpError::Kind::transport;
    attemptFailed(*pending, HttpError(kind, result.code, status, std::move(result.errorText)));
    return;
  }
  if (result.body.empty()) {
    attemptFailed(*pending, HttpError(HttpError::Kind::emptyResponse, 0, status, {}));
    return;
  }
  pending->phase = Phase::decoding;
  serializationQueue_->async([weak = weak_from_this(), root = rootQueue_, handler = pending->handler, id, attempt,
                              status, body = std::move(result.body)] {
    DecodeOutcome outcome = handler->decode(body);
    root->async([weak, id, attempt, status, outcome = std::move(outcome)]() mutable {
      if (auto self = weak.lock()) self->onDecoded(id, attempt, status, std::move(outcome));
    });
  });
}

void SessionCore::onDecoded(std::uint64_t id, std::uint64_t attempt, int status, DecodeOutcome outcome) {
  Pending* pending = find(id, attempt, Phase::decoding);
  if (pending == nullptr) return;
  if (auto* failure = std::get_if<DecodingFailure>(&outcome)) {
    attemptFailed(*pending, HttpError(HttpError::Kind::decodingFailed, 0, status, std::move(failure->description)));
    return;
  }
  complete(id, std::get<std::shared_ptr<void>>(std::move(outcome)), std::nullopt);
}

void SessionCore::attemptFailed(Pending& pending, HttpError error) {
  pending.phase = Phase::deciding;
  if (interceptor_ == nullptr) {
    complete(pending.id, nullptr, std::move(error));
    return;
  }
  const std::shared_ptr<HttpSession> session = owner_.lock();
  if (session == nullptr) {
    complete(pending.id, nullptr, cancelledError());
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const auto decide = [weak = weak_from_this(), id = pending.id, attempt = pending.attempt, error, answered](
                          RetryDecision decision) {
    if (answered->exchange(true)) return;
    if (auto self = weak.lock()) {
      self->onRoot([id, attempt, decision, error](SessionCore& core) { core.onRetryDecision(id, attempt, decision, error); });
    }
  };
  try {
    interceptor_->retry(pending.request, pending.retryCount, *session, error, decide);
  } catch (...) {
    decide(RetryDecision::doNotRetry());
  }
}

void SessionCore::onRetryDecision(std::uint64_t id, std::uint64_t attempt, RetryDecision decision, HttpError error) {
  Pending* pending = find(id, attempt, Phase::deciding);
  if (pending == nullptr) return;
  if (!decision.shouldRetry()) {
    complete(id, nullptr, std::move(error));
    return;
  }
  pending->retryCount += 1;
  pending->phase = Phase::waiting;
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(millisecondsOf(decision.delay()));
  rootQueue_->asyncAfter(wait, [weak = weak_from_this(), id, attempt] {
    if (auto self = weak.lock()) self->onRetryWaitOver(id, attempt);
  });
}

void SessionCore::onRetryWaitOver(std::uint64_t id, std::uint64_t attempt) {
  Pending* pending = find(id, attempt, Phase::waiting);
  if (pending == nullptr) return;
  if (invalidated_.load()) {
    complete(id, nullptr, cancelledError());
    return;
  }
  startAttempt(*pending);
}

void SessionCore::complete(std::uint64_t id, std::shared_ptr<void> value, std::optional<HttpError> error) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  const std::shared_ptr<Pending> pending = std::move(found->second);
  pending_.erase(found);
  pending->deliveryQueue->async([handler = pending->handler, value = std::move(value), error = std::move(error)] {
    handler->deliver(value, error);
  });
}

void SessionCore::cancelAll() {
  auto cancelled = std::move(pending_);
  pending_.clear();
  for (auto& [id, pending] : cancelled) {
    pending->deliveryQueue->async([handler = pending->handler] { handler->deliver(nullptr, cancelledError()); });
  }
}

}  // namespace telvo::platform::detail
