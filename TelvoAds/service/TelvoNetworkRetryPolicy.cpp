#include <TelvoAds/service/TelvoNetworkRetryPolicy.h>

#include <algorithm>
#include <limits>

namespace telvo {

namespace {
// The delay can only grow through retries without any give-up in between; at the limit of the type it stays there
// instead of wrapping into a negative or zero wait.
std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// |factor| to the power `exponent` (none below 0), saturating; stops early once the result can no longer change.
std::int64_t saturatingMagnitudePower(std::int64_t factor, std::int64_t exponent) {
  const std::int64_t base = factor == std::numeric_limits<std::int64_t>::min()
                                ? std::numeric_limits<std::int64_t>::max()
                                : (factor < 0 ? -factor : factor);
  std::int64_t result = 1;
  for (std::int64_t i = 0; i < exponent && result != std::numeric_limits<std::int64_t>::max(); ++i) {
    result = saturatingMultiply(result, base);
    if (base <= 1) break;  // 0 and 1 are fixed points
  }
  return result;
}
}  // namespace

TelvoNetworkRetryPolicy::TelvoNetworkRetryPolicy(std::int64_t maxRetryCount, std::int64_t retryScaleFactor,
                                                 double timeoutInterval)
    : retryLimit_(maxRetryCount),
      timeoutInterval_(timeoutInterval),
      retryScaleFactor_(retryScaleFactor),
      maximumDelay_(saturatingMagnitudePower(retryScaleFactor, maxRetryCount)) {}

void TelvoNetworkRetryPolicy::adapt(const platform::HttpRequest& request, platform::HttpSession&,
                                    std::function<void(platform::AdaptResult)> completion) {
  platform::HttpRequest adapted = request;
  adapted.setTimeoutInterval(timeoutInterval_);
  completion(std::move(adapted));
}

void TelvoNetworkRetryPolicy::retry(const platform::HttpRequest&, int retryCount, platform::HttpSession&,
                                    const platform::HttpError&,
                                    std::function<void(platform::RetryDecision)> completion) {
  if (static_cast<std::int64_t>(retryCount) < retryLimit_) {
    // Requests failing together all multiply the one delay; capping it keeps each within its own schedule.
    delay_ = std::clamp(saturatingMultiply(delay_, retryScaleFactor_), -maximumDelay_, maximumDelay_);
    completion(platform::RetryDecision::retryWithDelay(static_cast<double>(delay_)));
    logger_.error("retrying request in " + std::to_string(saturatingMultiply(delay_, 1000)) + "ms.");
  } else {
    delay_ = 1;
    completion(platform::RetryDecision::doNotRetry());
  }
}

}  // namespace telvo
