#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace telvo {

/// What happened to an ad. The string forms are the `key` values of metric reports.
enum class TelvoMetricCode : std::int64_t {
  valid = 0,            ///< "VALID": an ad was received
  invalid = 1,          ///< "INVALID": the ad request failed or was refused
  invalidCreative = 2,  ///< "INVALID_CREATIVE"
  adImpr = 3,           ///< "AD_IMPR": the ad was on screen
  adClick = 4,          ///< "AD_CLICK": an ad link was opened
  close = 5,            ///< "CLOSE"
  open = 6,             ///< "OPEN"
};

/// Why a banner failed to get an ad; handed to the host's delegate.
enum class TelvoErrorCode : std::int64_t {
  network = 0,      ///< "ERROR_CODE_NETWORK": transport or reply decoding failed
  internal = 1,     ///< "ERROR_CODE_INTERNAL": the kit itself failed (out of memory, the crypto library failing)
  /// "ERROR_CODE_INITIALIZE": never reported. Start-up fails no load: a banner loads whether or not
  /// Telvo::initialize() was called, and a missing or unusable "telvo_service.json" leaves the application key
  /// empty (see Telvo::initialize()). The value stays, as hosts and the service know it.
  initialize = 2,
  invalidUnit = 3,  ///< "ERROR_CODE_INVALID_UNIT": the ad unit identifier is empty
  adInactive = 4,   ///< "ERROR_CODE_AD_INACTIVE": ads are switched off remotely
  adNoFill = 5,     ///< "ERROR_CODE_AD_NO_FILL": no ad to show
};

/// The metric code whose raw value is `rawValue` (0 to 6), or none. Any thread.
std::optional<TelvoMetricCode> TelvoMetricCodeFromRawValue(std::int64_t rawValue) noexcept;

/// The error code whose raw value is `rawValue` (0 to 5), or none. Any thread.
std::optional<TelvoErrorCode> TelvoErrorCodeFromRawValue(std::int64_t rawValue) noexcept;

/// The fixed string form of `code`, such as "AD_IMPR". A value outside the enumeration (only reachable by a
/// cast) gives "UNKNOWN". Any thread.
std::string TelvoMetricCodeToString(TelvoMetricCode code);

/// The fixed string form of `code`, such as "ERROR_CODE_NETWORK". A value outside the enumeration (only
/// reachable by a cast) gives "UNKNOWN". Any thread.
std::string TelvoErrorCodeToString(TelvoErrorCode code);

}  // namespace telvo
