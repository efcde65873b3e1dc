/*
 * Hands a built request and its type-erased reply handling to the session core, or fails it on the
 * delivery queue. The constructor and moves only carry the four fields, and a move leaves its
 * source empty; start() empties the object before deciding anything.
 */
#include <TelvoAds/platform/http/DataRequest.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/http/SessionCore.h>

namespace telvo::platform {

DataRequest::DataRequest(std::weak_ptr<detail::SessionCore> core, std::shared_ptr<DispatchQueue> fallbackQueue,
                         std::optional<HttpRequest> request, std::optional<HttpError> buildError) noexcept
    : core_(std::move(core)),
      fallbackQueue_(std::move(fallbackQueue)),
      request_(std::move(request)),
      buildError_(std::move(buildError)) {}

DataRequest::DataRequest(DataRequest&& other) noexcept
    : core_(std::exchange(other.core_, {})),
      fallbackQueue_(std::exchange(other.fallbackQueue_, {})),
      request_(std::exchange(other.request_, std::nullopt)),
      buildError_(std::exchange(other.buildError_, std::nullopt)) {}

DataRequest& DataRequest::operator=(DataRequest&& other) noexcept {
  if (this != &other) {
    core_ = std::exchange(other.core_, {});
    fallbackQueue_ = std::exchange(other.fallbackQueue_, {});
    request_ = std::exchange(other.request_, std::nullopt);
    buildError_ = std::exchange(other.buildError_, std::nullopt);
  }
  return *this;
}

void DataRequest::start(std::shared_ptr<const detail::ResponseHandler> handler,
                        std::shared_ptr<DispatchQueue> deliveryQueue) {
  std::shared_ptr<DispatchQueue> queue = deliveryQueue != nullptr ? std::move(deliveryQueue) : fallbackQueue_;
  std::shared_ptr<detail::SessionCore> core = core_.lock();
  // Everything is taken out first, so a second call sends nothing: it fails as cancelled, or
  // returns when no queue remains.
  std::optional<HttpRequest> request = std::exchange(request_, std::nullopt);
  std::optional<HttpError> buildError = std::exchange(buildError_, std::nullopt);
  core_.reset();
  fallbackQueue_.reset();
  if (queue == nullptr) return;  // An emptied request has nowhere to deliver to.

  // A session gone since building, or a request already taken, fails as cancelled; a build error
  // takes precedence over both.
  if (!buildError && (core == nullptr || !request)) buildError = HttpError(HttpError::Kind::cancelled, 0, 0, {});
  if (buildError) {
    // Posted with async, so the failure never reaches the caller during this call and never
    // reaches the core.
    queue->async([handler = std::move(handler), error = std::move(*buildError)] { handler->deliver(nullptr, error); });
    return;
  }
  core->submit(std::move(*request), std::move(handler), std::move(queue));
}

}  // namespace telvo::platform
