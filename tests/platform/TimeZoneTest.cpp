#include <TelvoAds/platform/foundation/TimeZone.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace telvo::platform {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(TimeZoneTest, IdentifierComesFromTzThenTheLocaltimeLinkThenEtcTimezone) {
  const struct {
    const char* name;
    std::optional<std::string_view> tz;
    std::optional<std::string_view> link;
    std::optional<std::string_view> etcTimezone;
    const char* expected;
  } cases[] = {
      {"plain TZ", "Europe/Paris", "/usr/share/zoneinfo/Asia/Tokyo", "Etc/UTC\n", "Europe/Paris"},
      {"TZ with colon", ":America/New_York", std::nullopt, std::nullopt, "America/New_York"},
      {"TZ path under zoneinfo", ":/usr/share/zoneinfo/Asia/Tokyo", std::nullopt, std::nullopt, "Asia/Tokyo"},
      {"TZ POSIX rule", "EST5EDT", std::nullopt, std::nullopt, "EST5EDT"},
      {"empty TZ", "", "/usr/share/zoneinfo/Asia/Tokyo", std::nullopt, "UTC"},
      {"absolute link", std::nullopt, "/usr/share/zoneinfo/Europe/Berlin", "Etc/UTC\n", "Europe/Berlin"},
      {"relative link", std::nullopt, "../usr/share/zoneinfo/America/Sao_Paulo", std::nullopt, "America/Sao_Paulo"},
      {"link outside zoneinfo", std::nullopt, "/etc/mytime", " Australia/Sydney \n", "Australia/Sydney"},
      {"no link", std::nullopt, std::nullopt, "Africa/Nairobi\n", "Africa/Nairobi"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "UTC"},
      {"blank timezone file", std::nullopt, std::nullopt, "\n", "UTC"},
      {"not a zoneinfo folder", std::nullopt, "/opt/myzoneinfo/Europe/Rome", std::nullopt, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeZone::identifierFromSources(c.tz, c.link, c.etcTimezone), c.expected);
  }
}

class TimeZoneEnvironmentTest : public ::testing::Test {
 protected:
  TimeZoneEnvironmentTest() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~TimeZoneEnvironmentTest() override {
    TimeZone::setCurrentForTesting(std::nullopt);
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneEnvironmentTest, OffsetFollowsTzIncludingDaylightSaving) {
  const auto winter = sys_days{std::chrono::year{2024} / 1 / 15} + 12h;
  const auto summer = sys_days{std::chrono::year{2024} / 7 / 15} + 12h;

  ::setenv("TZ", "JST-9", 1);
  EXPECT_EQ(TimeZone::secondsFromGMT(winter), 32400);
  EXPECT_EQ(TimeZone::currentIdentifier(), "JST-9");

  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  EXPECT_EQ(TimeZone::secondsFromGMT(winter), -18000);
  EXPECT_EQ(TimeZone::secondsFromGMT(summer), -14400);

  ::setenv("TZ", "", 1);
  EXPECT_EQ(TimeZone::secondsFromGMT(summer), 0);
  EXPECT_EQ(TimeZone::currentIdentifier(), "UTC");
}

TEST_F(TimeZoneEnvironmentTest, ATestZoneReplacesBothReadings) {
  ::setenv("TZ", "JST-9", 1);
  TimeZone::setCurrentForTesting(TimeZone::Override{"America/Caracas", -14400});
  EXPECT_EQ(TimeZone::currentIdentifier(), "America/Caracas");
  EXPECT_EQ(TimeZone::secondsFromGMT(std::chrono::system_clock::now()), -14400);
  TimeZone::setCurrentForTesting(std::nullopt);
  EXPECT_EQ(TimeZone::secondsFromGMT(std::chrono::system_clock::now()), 32400);
}

}  // namespace
}  // namespace telvo::platform
