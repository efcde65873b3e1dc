#include <TelvoAds/service/TelvoConnector.h>

#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/foundation/Bundle.h>

#include <nlohmann/json.hpp>

#include <future>

namespace telvo {

namespace {
constexpr std::string_view kIAMInstallationBundleId = "X-Ios-Bundle-Identifier";
constexpr std::string_view kQueueLabelPrefix = "com.telvo";
}  // namespace

TelvoConnector::TelvoConnector()
    : rootQueue_(platform::DispatchQueue::makeSerial(std::string(kQueueLabelPrefix) + ".TelvoAds.api-root",
                                                     platform::DispatchQueue::QualityOfService::userInteractive)),
      requestQueue_(platform::DispatchQueue::makeSerial(std::string(kQueueLabelPrefix) + ".TelvoAds.api-request",
                                                        platform::DispatchQueue::QualityOfService::userInteractive)),
      retryPolicy_(std::make_shared<TelvoNetworkRetryPolicy>(3, 2, 10.0)) {
  auto configuration = platform::SessionConfiguration::defaultConfiguration();
  configuration.timeoutIntervalForRequest = 10.0;
  configuration.timeoutIntervalForResource = 10.0;
  session_ = platform::HttpSession::create(configuration, rootQueue_, requestQueue_, requestQueue_, retryPolicy_);
}

TelvoConnector::~TelvoConnector() {
  // In-flight requests end as cancelled on the request queue; let what is queued run out, root queue first since it
  // hands work to the request queue, so that no completion of this client runs after it is gone.
  session_.reset();
  for (const auto& queue : {rootQueue_, requestQueue_}) {
    if (queue->isCurrent()) continue;
    std::promise<void> drained;
    queue->async([&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
}

platform::DataRequest TelvoConnector::send(const std::string& document) {
  platform::HttpHeaders headers;
  headers.add(std::string(kIAMInstallationBundleId), platform::Bundle::main()->bundleIdentifier().value_or(""));
  auto config = Telvo::instance()->config();
  if (auto appKey = config->appKey(); !appKey.empty()) headers.add("Authorization", std::move(appKey));
  nlohmann::json parameters = {{"query", document}};
  return session_->request(config->endpoint(), platform::HttpMethod::post, std::move(parameters), std::move(headers));
}

}  // namespace telvo
