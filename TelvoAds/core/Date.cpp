#include <TelvoAds/core/Date.h>

#include <TelvoAds/platform/dispatch/Clock.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace telvo {

double currentTimeSeconds() { return platform::Clock::current()->secondsSince1970(); }

std::int64_t currentTimeMillis() { return millisFromSeconds(currentTimeSeconds()); }

std::int64_t millisFromSeconds(double seconds) noexcept {
  const double millis = seconds * 1000.0;
  if (std::isnan(millis)) return 0;
  // -2^63 is exact in a double; 2^63 is the first product whose truncation no longer fits.
  constexpr double kLowest = -9223372036854775808.0;
  constexpr double kBeyondHighest = 9223372036854775808.0;
  if (millis < kLowest) return std::numeric_limits<std::int64_t>::min();
  if (millis >= kBeyondHighest) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(millis);  // the conversion truncates toward zero
}

double dateFromMillis(std::int64_t millis) noexcept { return static_cast<double>(millis / 1000); }

}  // namespace telvo
