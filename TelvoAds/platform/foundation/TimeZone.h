#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvo::platform {

/// The current time zone, the stand-in for the mobile OS's time-zone object. Readings follow the system
/// (the TZ variable and /etc/localtime) on every call. All members are static and safe to call from any
/// thread (the environment must not be changed concurrently, as for any getenv reader).
class TimeZone {
 public:
  /// A fixed zone that replaces the system's answers, for tests.
  struct Override {
    std::string identifier;
    std::int64_t secondsFromGMT = 0;
  };

  /// The current zone's identifier, such as "Europe/Paris": from TZ (a leading ':' dropped; a path under a
  /// "zoneinfo" folder gives the part after it; an empty TZ means "UTC"), else the target of the
  /// /etc/localtime link under a "zoneinfo" folder, else the first line of /etc/timezone, else "UTC".
  static std::string currentIdentifier();
  /// Seconds east of Greenwich of the current zone at `at`, daylight saving included.
  static std::int64_t secondsFromGMT(std::chrono::system_clock::time_point at);

  /// Replaces both readings with a fixed zone; `std::nullopt` returns to the system's answers.
  static void setCurrentForTesting(std::optional<Override> zone);

  /// The identifier that the given sources name, in the order of `currentIdentifier()`: the TZ value (none
  /// when unset), the /etc/localtime link target (none when it is no link), /etc/timezone's contents.
  static std::string identifierFromSources(std::optional<std::string_view> tz,
                                           std::optional<std::string_view> localtimeLinkTarget,
                                           std::optional<std::string_view> etcTimezone);

  TimeZone() = delete;
};

}  // namespace telvo::platform
