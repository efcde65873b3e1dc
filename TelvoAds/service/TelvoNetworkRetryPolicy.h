#pragma once

#include <TelvoAds/core/SimpleLogger.h>
#include <TelvoAds/platform/http/RequestInterceptor.h>

#include <cstdint>

namespace telvo {

/// The service client's interceptor. Before every attempt it gives the request the per-attempt time-out; after
/// every failed attempt it retries up to a fixed number of times, waiting a delay that is multiplied by a fixed
/// factor before each retry. The delay belongs to the policy, so it is shared by all requests: it grows with every
/// retry of any request and goes back to one second only when some request is given up. It never grows past the
/// longest wait of one request's own schedule (retryScaleFactor to the power retryLimit seconds), so requests
/// failing together cannot push each other's waits out of reach: every request still ends within its own
/// schedule's bound. adapt() runs on the session's request queue; retry() on its root queue, which alone touches
/// the delay.
class TelvoNetworkRetryPolicy final : public platform::RequestInterceptor {
 public:
  TelvoNetworkRetryPolicy(std::int64_t maxRetryCount, std::int64_t retryScaleFactor, double timeoutInterval);

  /// Hands back a copy of the request with its time-out set to timeoutInterval(), before returning.
  void adapt(const platform::HttpRequest& request, platform::HttpSession& session,
             std::function<void(platform::AdaptResult)> completion) override;
  /// Retries after the grown delay (at most maximumDelay()) while the request has had fewer than retryLimit()
  /// retries, logging "retrying request in <ms>ms."; otherwise resets the delay to one second and gives up.
  void retry(const platform::HttpRequest& request, int retryCount, platform::HttpSession& session,
             const platform::HttpError& error, std::function<void(platform::RetryDecision)> completion) override;

  std::int64_t retryLimit() const { return retryLimit_; }
  std::int64_t retryScaleFactor() const { return retryScaleFactor_; }
  double timeoutInterval() const { return timeoutInterval_; }
  /// The current shared wait in whole seconds. Root queue (or a test driving the policy alone).
  std::int64_t delay() const { return delay_; }
  /// The longest wait in whole seconds: the last wait of one request failing alone from a delay of one second.
  std::int64_t maximumDelay() const { return maximumDelay_; }

 private:
  SimpleLogger logger_{"RetryPolicy"};
  const std::int64_t retryLimit_;
  const double timeoutInterval_;
  const std::int64_t retryScaleFactor_;
  const std::int64_t maximumDelay_;
  std::int64_t delay_ = 1;
};

}  // namespace telvo
