#pragma once

#include <TelvoAds/platform/http/CurlTransferLoop.h>
#include <TelvoAds/platform/http/DataRequest.h>
#include <TelvoAds/platform/http/HttpError.h>
#include <TelvoAds/platform/http/HttpRequest.h>
#include <TelvoAds/platform/http/RequestInterceptor.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace telvo::platform {
class DispatchQueue;
class HttpSession;
}  // namespace telvo::platform

namespace telvo::platform::detail {

/// The working part of an HttpSession (internal). It outlives the session object while tasks it posted still run,
/// so that requests in flight can be completed as cancelled. Every request's state is kept under one mutex, and
/// each step hands the request straight on to the queue of the next one (request queue, I/O thread, serialization
/// queue, delivery queue); only failed attempts go through the root queue, for the retry decision and the wait.
/// Tasks hold the core weakly; the I/O thread never holds it at all.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(SessionConfiguration configuration, std::shared_ptr<DispatchQueue> rootQueue,
              std::shared_ptr<DispatchQueue> requestQueue, std::shared_ptr<DispatchQueue> serializationQueue,
              std::shared_ptr<RequestInterceptor> interceptor);

  /// Names the session handed to the interceptor; once, before any request.
  void setOwner(std::weak_ptr<HttpSession> owner) { owner_ = std::move(owner); }

  /// Registers the request and starts its first attempt. Any thread.
  void submit(HttpRequest request, std::shared_ptr<const ResponseHandler> handler,
              std::shared_ptr<DispatchQueue> deliveryQueue);

  /// Stops the I/O thread (joining it) and completes every request in flight as cancelled, on its delivery queue.
  /// Called once, by the session's destructor; never on the I/O thread.
  void invalidate();

  const SessionConfiguration& configuration() const noexcept { return configuration_; }
  const std::shared_ptr<DispatchQueue>& rootQueue() const noexcept { return rootQueue_; }
  const std::shared_ptr<DispatchQueue>& requestQueue() const noexcept { return requestQueue_; }
  const std::shared_ptr<DispatchQueue>& serializationQueue() const noexcept { return serializationQueue_; }

 private:
  enum class Phase { adapting, transferring, decoding, deciding, waiting };
  struct Pending;

  // Each step checks, under the mutex, that the request is still in flight in the phase and attempt it expects.
  // Request queue:
  void scheduleAdapt(std::uint64_t id, std::uint64_t attempt, HttpRequest request);
  void adapt(std::uint64_t id, std::uint64_t attempt, const HttpRequest& request);
  // Wherever the interceptor answers (normally the request queue):
  void onAdapted(std::uint64_t id, std::uint64_t attempt, AdaptResult result);
  // Serialization queue for a reply body, root queue for a failed transfer:
  void onTransferDone(std::uint64_t id, std::uint64_t attempt, TransferResult result);
  // Root queue:
  void attemptFailed(std::uint64_t id, std::uint64_t attempt, Phase phase, HttpError error);
  void onRetryDecision(std::uint64_t id, std::uint64_t attempt, RetryDecision decision, HttpError error);
  void onRetryWaitOver(std::uint64_t id, std::uint64_t attempt);
  // Any thread:
  void complete(std::uint64_t id, std::shared_ptr<void> value, std::optional<HttpError> error);
  void cancelAll();
  /// The request `id` if it is still in flight in `phase` of `attempt`. Mutex held.
  Pending* find(std::uint64_t id, std::uint64_t attempt, Phase phase);

  /// Runs `step` on `queue` if the core is still alive then. Any thread.
  template <typename Step>
  void on(const std::shared_ptr<DispatchQueue>& queue, Step step);

  TransferSpec transferSpecFor(const HttpRequest& request) const;

  const SessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> rootQueue_;
  const std::shared_ptr<DispatchQueue> requestQueue_;
  const std::shared_ptr<DispatchQueue> serializationQueue_;
  const std::shared_ptr<RequestInterceptor> interceptor_;
  std::weak_ptr<HttpSession> owner_;
  std::mutex mutex_;  // guards the three below and every Pending's attempt, phase and retry count
  bool invalidated_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t nextId_ = 1;

  // Declared last: destroyed first, so its thread has ended before anything it posts to goes away.
  CurlTransferLoop loop_;
};

}  // namespace telvo::platform::detail
