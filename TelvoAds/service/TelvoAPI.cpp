/*
 * Sends the kit's three service operations through the inherited request<Payload>, adapting each
 * reply envelope to the inner record its caller expects. The metric report passes no completion.
 */
#include <TelvoAds/service/TelvoAPI.h>

#include <TelvoAds/core/Date.h>
#include <TelvoAds/service/GraphQL.h>

namespace telvo {

std::shared_ptr<TelvoAPI> TelvoAPI::create() { return std::make_shared<TelvoAPI>(); }

template <class Payload, class Record, class Pick>
TelvoConnector::Completion<Resp<Payload>> TelvoAPI::unwrap(Completion<Record> completion, Pick pick) {
  // The returned completion does nothing if the caller's completion is empty. Given a reply, it
  // runs pick on its data; pick's lambda returns by value, so the caller gets a copy of the inner
  // record. Otherwise it forwards the error.
  return [completion = std::move(completion), pick](std::optional<Resp<Payload>> reply, std::optional<Error> error) {
    if (!completion) return;
    if (reply) {
      completion(pick(reply->data()), std::nullopt);
    } else {
      completion(std::nullopt, std::move(error));
    }
  };
}

void TelvoAPI::requestRemoteConfig(Completion<RemoteConfigRes> completion) {
  request<RemoteConfigReq>(Queries::getRemoteConfig(),
                           unwrap<RemoteConfigReq>(std::move(completion),
                                                   [](const RemoteConfigReq& data) { return data.getRemoteConfig(); }));
}

void TelvoAPI::requestAd(const std::string& unitId, Completion<AdRes> completion) {
  request<AdReq>(Queries::requestAd(unitId),
                 unwrap<AdReq>(std::move(completion), [](const AdReq& data) { return data.requestAd(); }));
}

void TelvoAPI::reportMetric(TelvoMetricCode code, const std::optional<std::string>& txId,
                            const std::optional<std::string>& unitId) {
  // Joins the present parts: txId "t1" with unitId "u1" gives "t1@u1", either alone gives just
  // that part, and neither gives an empty value.
  std::string value;
  if (txId) value = *txId;
  if (txId && unitId) value += "@";
  if (unitId) value += *unitId;
  // Passing nullptr yields an empty completion, so the reply is still decoded and then dropped.
  request<ReportMetricReq>(Mutations::invoke(TelvoMetricCodeToString(code), value, currentTimeMillis()), nullptr);
}

}  // namespace telvo
