/*
 * Converts raw integers to the two code enumerations and codes to their fixed string forms. The
 * range checks treat each enumeration as numbered without gaps from 0 up to its last enumerator. A
 * code added after open or adNoFill stays refused by the FromRawValue functions until its bound
 * below is moved to it.
 */
#include <TelvoAds/core/TelvoCode.h>

namespace telvo {
namespace {

// Bounds are 6 and 5: a raw value of 6 gives open, and 7 gives none.
constexpr std::int64_t kLastMetricCode = static_cast<std::int64_t>(TelvoMetricCode::open);
constexpr std::int64_t kLastErrorCode = static_cast<std::int64_t>(TelvoErrorCode::adNoFill);

// Out-of-range values come only from casts by hosts; they get a readable text rather than undefined behaviour.
constexpr const char* kUnknown = "UNKNOWN";

}  // namespace

std::optional<TelvoMetricCode> TelvoMetricCodeFromRawValue(std::int64_t rawValue) noexcept {
  // The signed input needs the lower check too: -1 gives none.
  if (rawValue < 0 || rawValue > kLastMetricCode) return std::nullopt;
  return static_cast<TelvoMetricCode>(rawValue);
}

std::optional<TelvoErrorCode> TelvoErrorCodeFromRawValue(std::int64_t rawValue) noexcept {
  if (rawValue < 0 || rawValue > kLastErrorCode) return std::nullopt;
  return static_cast<TelvoErrorCode>(rawValue);
}

std::string TelvoMetricCodeToString(TelvoMetricCode code) {
  // No default case: a value outside the enumeration leaves the switch and gets kUnknown.
  switch (code) {
    case TelvoMetricCode::valid: return "VALID";
    case TelvoMetricCode::invalid: return "INVALID";
    case TelvoMetricCode::invalidCreative: return "INVALID_CREATIVE";
    case TelvoMetricCode::adImpr: return "AD_IMPR";
    case TelvoMetricCode::adClick: return "AD_CLICK";
    case TelvoMetricCode::close: return "CLOSE";
    case TelvoMetricCode::open: return "OPEN";
  }
  return kUnknown;
}

std::string TelvoErrorCodeToString(TelvoErrorCode code) {
  switch (code) {
    case TelvoErrorCode::network: return "ERROR_CODE_NETWORK";
    case TelvoErrorCode::internal: return "ERROR_CODE_INTERNAL";
    case TelvoErrorCode::initialize: return "ERROR_CODE_INITIALIZE";
    case TelvoErrorCode::invalidUnit: return "ERROR_CODE_INVALID_UNIT";
    case TelvoErrorCode::adInactive: return "ERROR_CODE_AD_INACTIVE";
    case TelvoErrorCode::adNoFill: return "ERROR_CODE_AD_NO_FILL";
  }
  return kUnknown;
}

}  // namespace telvo
