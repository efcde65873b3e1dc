/*
 * Pins down the conversions between double seconds and int64 milliseconds, and the read of the
 * current time. Seconds become milliseconds by truncating toward zero, saturating at the int64
 * limits and reading NaN as zero; milliseconds become seconds by dropping the part below a second,
 * also toward zero.
 */
#include <TelvoAds/core/Date.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace telvo {
namespace {

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(MillisFromSeconds, TruncatesTowardZero) {
  struct Case {
    double seconds;
    std::int64_t millis;
  };
  // -0.0015 s is -1.5 ms, which truncates to -1; -0.0009 s gives 0 where flooring would give -1.
  for (const auto& [seconds, millis] : {Case{0.0, 0}, Case{1.9999, 1999}, Case{-0.0015, -1}, Case{-0.0009, 0},
                                        Case{1700000000.123, 1700000000123}, Case{-1.9999, -1999}}) {
    EXPECT_EQ(millisFromSeconds(seconds), millis) << seconds;
  }
}

TEST(MillisFromSeconds, SaturatesOutsideTheRangeAndReadsNaNAsZero) {
  struct Case {
    double seconds;
    std::int64_t millis;
  };
  // 9.3e15 s is 9.3e18 ms, beyond the int64 range of about ±9.22e18, so it gives the limit.
  for (const auto& [seconds, millis] : {Case{std::nan(""), 0}, Case{INFINITY, kMax}, Case{-INFINITY, kMin},
                                        Case{9.3e15, kMax}, Case{-9.3e15, kMin}, Case{-9223372036854775.808, kMin}}) {
    EXPECT_EQ(millisFromSeconds(seconds), millis) << seconds;
  }
}

TEST(DateFromMillis, DropsThePartBelowOneSecondTowardZero) {
  EXPECT_EQ(dateFromMillis(1999), 1.0);
  EXPECT_EQ(dateFromMillis(-1999), -1.0);
  EXPECT_EQ(dateFromMillis(999), 0.0);
  EXPECT_EQ(dateFromMillis(1700000000123), 1700000000.0);
  // Integer division truncates toward zero, so kMin / 1000 is the expected value under the same
  // rule.
  EXPECT_EQ(dateFromMillis(kMin), static_cast<double>(kMin / 1000));
}

TEST(CurrentTimeMillis, ReadsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t now = currentTimeMillis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, before - 1);  // the double seconds may round a hair below the millisecond
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace telvo
