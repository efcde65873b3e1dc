#pragma once

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/http/HttpError.h>
#include <TelvoAds/platform/http/HttpSession.h>
#include <TelvoAds/service/Replies.h>
#include <TelvoAds/service/TelvoNetworkRetryPolicy.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace telvo {

/// Carries every exchange with the ad service: POSTs a GraphQL document as {"query": document} to the
/// configuration's endpoint with the kit's headers, decodes the reply strictly whatever its HTTP status, and calls
/// back once on the request queue. It owns the HTTP session, its two serial queues (root: retry decisions and
/// waits; request: building, decoding and every completion) and the retry policy. One per process.
class TelvoConnector {
 public:
  /// The failure a completion receives: the HTTP layer's error value, handed on unchanged.
  using Error = platform::HttpError;
  /// Called once on the request queue with exactly one of a value and an error.
  template <class T>
  using Completion = std::function<void(std::optional<T> value, std::optional<Error> error)>;

  TelvoConnector();
  /// Ends in-flight requests as cancelled and waits until the queues have run what they hold.
  virtual ~TelvoConnector();
  TelvoConnector(const TelvoConnector&) = delete;
  TelvoConnector& operator=(const TelvoConnector&) = delete;

  /// Sends `document` and decodes the reply body as Resp<Payload>. Headers, URL and body are fixed now, on the
  /// calling thread (any thread); every retry resends them unchanged. `completion` may be empty: the reply is
  /// decoded and failures retried all the same. Never calls back during the call.
  template <class Payload>
  void request(const std::string& document, Completion<Resp<Payload>> completion) {
    send(document).template responseDecodable<Resp<Payload>>(
        [](const std::string& body) -> platform::Decoded<Resp<Payload>> {
          auto decoded = decodeReplyBody<Payload>(body);
          if (decoded) return std::move(decoded).value();
          return platform::DecodingFailure{decoded.error().localizedDescription() + " (" +
                                           decoded.error().debugDescription() + ")"};
        },
        requestQueue_, std::move(completion));
  }

  const std::shared_ptr<platform::DispatchQueue>& rootQueue() const { return rootQueue_; }
  const std::shared_ptr<platform::DispatchQueue>& requestQueue() const { return requestQueue_; }
  const std::shared_ptr<TelvoNetworkRetryPolicy>& retryPolicy() const { return retryPolicy_; }

 private:
  platform::DataRequest send(const std::string& document);

  std::shared_ptr<platform::DispatchQueue> rootQueue_;
  std::shared_ptr<platform::DispatchQueue> requestQueue_;
  std::shared_ptr<TelvoNetworkRetryPolicy> retryPolicy_;
  std::shared_ptr<platform::HttpSession> session_;
};

}  // namespace telvo
