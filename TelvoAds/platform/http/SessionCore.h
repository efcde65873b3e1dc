#pragma once

#include <TelvoAds/platform/http/CurlTransferLoop.h>
#include <TelvoAds/platform/http/DataRequest.h>
#include <TelvoAds/platform/http/HttpError.h>
#include <TelvoAds/platform/http/HttpRequest.h>
#include <TelvoAds/platform/http/RequestInterceptor.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace telvo::platform {
class DispatchQueue;
class HttpSession;
}  // namespace telvo::platform

namespace telvo::platform::detail {

/// The working part of an HttpSession (internal). It outlives the session object while tasks it posted still run,
/// so that requests in flight can be completed as cancelled. Every request's state lives on the root queue; the
/// other queues and the I/O thread only ever post back to it, holding the core weakly.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(SessionConfiguration configuration, std::shared_ptr<DispatchQueue> rootQueue,
              std::shared_ptr<DispatchQueue> requestQueue, std::shared_ptr<DispatchQueue> serializationQueue,
              std::shared_ptr<RequestInterceptor> interceptor);

  /// Names the session handed to the interceptor; once, before any request.
  void setOwner(std::weak_ptr<HttpSession> owner) { owner_ = std::move(owner); }

  /// Registers the request on the root queue and starts its first attempt. Any thread.
  void submit(HttpRequest request, std::shared_ptr<const ResponseHandler> handler,
              std::shared_ptr<DispatchQueue> deliveryQueue);

  /// Stops the I/O thread (joining it) and completes every request in flight as cancelled, on the root queue.
  /// Called once, by the session's destructor; never on the I/O thread.
  void invalidate();

  const SessionConfiguration& configuration() const noexcept { return configuration_; }
  const std::shared_ptr<DispatchQueue>& rootQueue() const noexcept { return rootQueue_; }
  const std::shared_ptr<DispatchQueue>& requestQueue() const noexcept { return requestQueue_; }
  const std::shared_ptr<DispatchQueue>& serializationQueue() const noexcept { return serializationQueue_; }

 private:
  enum class Phase { adapting, transferring, decoding, deciding, waiting };
  struct Pending;

  // Root queue only, from here on.
  void registerRequest(std::shared_ptr<Pending> pending);
  void startAttempt(Pending& pending);
  void onAdapted(std::uint64_t id, std::uint64_t attempt, AdaptResult result);
  void onTransferDone(std::uint64_t id, std::uint64_t attempt, TransferResult result);
  void onDecoded(std::uint64_t id, std::uint64_t attempt, int status, DecodeOutcome outcome);
  void attemptFailed(Pending& pending, HttpError error);
  void onRetryDecision(std::uint64_t id, std::uint64_t attempt, RetryDecision decision, HttpError error);
  void onRetryWaitOver(std::uint64_t id, std::uint64_t attempt);
  void complete(std::uint64_t id, std::shared_ptr<void> value, std::optional<HttpError> error);
  void cancelAll();
  /// The request `id` if it is still in flight in `phase` of `attempt`.
  Pending* find(std::uint64_t id, std::uint64_t attempt, Phase phase);

  // Request queue.
  void adapt(std::uint64_t id, std::uint64_t attempt, const HttpRequest& request);

  /// Runs `step` on the root queue if the core is still alive then. Any thread.
  template <typename Step>
  void onRoot(Step step);

  TransferSpec transferSpecFor(const HttpRequest& request) const;

  const SessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> rootQueue_;
  const std::shared_ptr<DispatchQueue> requestQueue_;
  const std::shared_ptr<DispatchQueue> serializationQueue_;
  const std::shared_ptr<RequestInterceptor> interceptor_;
  std::weak_ptr<HttpSession> owner_;
  std::atomic<bool> invalidated_{false};

  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // root queue only
  std::uint64_t nextId_ = 1;                                             // root queue only

  // Declared last: destroyed first, so its thread has ended before anything it posts to goes away.
  CurlTransferLoop loop_;
};

}  // namespace telvo::platform::detail
