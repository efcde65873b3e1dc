#pragma once

#include <TelvoAds/core/TelvoCode.h>
#include <TelvoAds/service/Replies.h>
#include <TelvoAds/service/TelvoConnector.h>

#include <memory>
#include <optional>
#include <string>

namespace telvo {

/// The kit's client of the ad service: the remote-configuration query, the ad query and the metric mutation. The
/// documents are built on the calling thread; completions run once on the request queue, never during the call.
class TelvoAPI : public TelvoConnector {
 public:
  /// One per process, made by Telvo::instance()->api().
  static std::shared_ptr<TelvoAPI> create();
  TelvoAPI() = default;

  /// Fetches the remote configuration; the completion gets the reply's data.getRemoteConfig or the error.
  void requestRemoteConfig(Completion<RemoteConfigRes> completion);
  /// Requests an ad for `unitId`; the completion gets data.requestAd (its id may be empty) or the error.
  void requestAd(const std::string& unitId, Completion<AdRes> completion);
  /// Reports a metric: key = the code's text, value = txId "@" unitId (those present), time = now. Fire and
  /// forget: the reply is decoded and dropped, failures are retried and then dropped.
  void reportMetric(TelvoMetricCode code, const std::optional<std::string>& txId,
                    const std::optional<std::string>& unitId);

 private:
  template <class Payload, class Record, class Pick>
  static Completion<Resp<Payload>> unwrap(Completion<Record> completion, Pick pick);
};

}  // namespace telvo
