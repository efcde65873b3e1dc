#pragma once

#include <TelvoAds/platform/http/HttpError.h>
#include <TelvoAds/platform/http/HttpRequest.h>

#include <functional>
#include <variant>

namespace telvo::platform {

class HttpSession;

/// What an interceptor decides after a failed attempt.
class RetryDecision {
 public:
  /// The failure is final and goes to the caller.
  static RetryDecision doNotRetry() noexcept { return RetryDecision(false, 0.0); }
  /// Send the same request again once `seconds` have passed on the dispatch clock (negative counts as 0).
  static RetryDecision retryWithDelay(double seconds) noexcept { return RetryDecision(true, seconds); }

  bool shouldRetry() const noexcept { return retry_; }
  /// The wait before the retry, in seconds; 0 when not retrying.
  double delay() const noexcept { return delay_; }

  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;

 private:
  RetryDecision(bool retry, double delay) noexcept : retry_(retry), delay_(delay) {}
  bool retry_;
  double delay_;
};

/// The adapted request for one attempt, or the error that fails the attempt.
using AdaptResult = std::variant<HttpRequest, HttpError>;

/// Hooks an HttpSession calls around every attempt of every request. Implementations must be thread-safe as far as
/// the two queues below require; the session holds the interceptor for its whole life.
class RequestInterceptor {
 public:
  virtual ~RequestInterceptor() = default;

  /// Called on the session's request queue before every attempt, the first and each retry, with the request as the
  /// session built it. `completion` must be called once, from any thread, possibly before adapt() returns, with a
  /// copy of `request` (whose time-out it may set) or an error that fails the attempt. `session` is only valid
  /// during the call.
  virtual void adapt(const HttpRequest& request, HttpSession& session,
                     std::function<void(AdaptResult)> completion) = 0;

  /// Called on the session's root queue after every failed attempt. `retryCount` is the number of retries already
  /// made for the request (0 at its first failure). `completion` must be called once, from any thread, possibly
  /// before retry() returns. `session` is only valid during the call.
  virtual void retry(const HttpRequest& request, int retryCount, HttpSession& session, const HttpError& error,
                     std::function<void(RetryDecision)> completion) = 0;
};

}  // namespace telvo::platform
