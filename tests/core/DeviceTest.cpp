/*
 * Tests Device, which reports locale, time zone, screen size and bundle facts along with the web
 * view's user agent, and writes them into one escaped JSON summary. Platform overrides set before
 * a Device is built decide what it reads, and the fixture's destructor clears them all so that no
 * fake locale, zone, screen or user agent reaches the next test. The checks show that the values a
 * Device first reports stay fixed after the overrides change, that only info() creates a web view,
 * and only one, and that the summary is compact JSON with 14 members, escaped once more for a
 * GraphQL string.
 */
#include <TelvoAds/core/Device.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/Locale.h>
#include <TelvoAds/platform/foundation/TimeZone.h>
#include <TelvoAds/platform/ui/Screen.h>
#include <TelvoAds/platform/web/WebView.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/KitFixture.h"

namespace telvo {
namespace {

// Undoes the GraphQL string escapes of the summary.
std::string unescape(const std::string& info) {
  std::string out;
  for (std::size_t i = 0; i < info.size(); ++i) {
    if (info[i] == '\\' && i + 1 < info.size() && (info[i + 1] == '\\' || info[i + 1] == '"')) ++i;
    out.push_back(info[i]);
  }
  return out;
}

class DeviceTest : public test::KitFixture {
 protected:
  ~DeviceTest() override {
    platform::Locale::setPreferredLanguagesForTesting(std::nullopt);
    platform::TimeZone::setCurrentForTesting(std::nullopt);
    platform::Screen::resetMainBounds();
    platform::WebView::resetDefaultUserAgentForTesting();
  }
};

TEST_F(DeviceTest, FactsAreComputedOnceAndKept) {
  platform::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"fr-CA"});
  platform::TimeZone::setCurrentForTesting(platform::TimeZone::Override{"America/Toronto", -14400});
  platform::Screen::setMainBounds(platform::Rect(0, 0, 390, 844));
  Device device;
  // The hyphens of "fr-CA" become underscores.
  EXPECT_EQ(device.locale(), "fr_CA");
  EXPECT_EQ(device.timeZone(), "America/Toronto");
  EXPECT_EQ(device.timeZoneOffset(), -14400);
  EXPECT_EQ(device.deviceWidth(), 390);
  // These new overrides come after the first reads, so the device keeps reporting the old values.
  platform::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"de-DE"});
  platform::TimeZone::setCurrentForTesting(platform::TimeZone::Override{"Asia/Tokyo", 32400});
  platform::Screen::setMainBounds(platform::Rect(0, 0, 844, 390));
  EXPECT_EQ(device.locale(), "fr_CA");
  EXPECT_EQ(device.timeZone(), "America/Toronto");
  EXPECT_EQ(device.timeZoneOffset(), -14400);
  EXPECT_EQ(device.deviceWidth(), 390);
  EXPECT_EQ(device.platform(), "ios");
  EXPECT_EQ(device.appName(), kBundleIdentifier);
  EXPECT_EQ(device.appVersion(), "2.4.1");
}

TEST_F(DeviceTest, LocaleComesFromTheFirstPreferredLanguage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"en-US", "fr"}, "en_US"}, {{"zh-Hans-CN"}, "zh_Hans_CN"}, {{"en"}, "en"}, {{}, ""}};
  for (const auto& [languages, expected] : cases) {
    platform::Locale::setPreferredLanguagesForTesting(languages);
    EXPECT_EQ(Device().locale(), expected);
  }
}

TEST_F(DeviceTest, InfoValuesThatAreNotTextsGiveEmptyFacts) {
  platform::Bundle bundle;
  // The replaced main bundle holds only a number under CFBundleVersion and no other entry, so all
  // three app facts are empty.
  bundle.setInfoDictionaryValue("CFBundleVersion", 241);
  platform::Bundle::setMain(std::move(bundle));
  Device device;
  EXPECT_EQ(device.appName(), "");
  EXPECT_EQ(device.appBundleVersion(), "");
  EXPECT_EQ(device.appVersion(), "");
}

TEST_F(DeviceTest, CreatingTheObjectAsksNothingAndInfoMakesExactlyOneWebView) {
  // Compared with the count before rather than with zero, so web views made earlier in the process
  // don't matter.
  const auto before = platform::WebView::createdCount();
  Device device;
  EXPECT_EQ(platform::WebView::createdCount(), before);
  device.info();
  EXPECT_EQ(platform::WebView::createdCount(), before + 1);
  device.webViewUserAgent();
  device.info();
  EXPECT_EQ(platform::WebView::createdCount(), before + 1);
}

TEST_F(DeviceTest, InfoIsTheEscapedCompactSummaryOfFourteenFacts) {
  platform::TimeZone::setCurrentForTesting(platform::TimeZone::Override{"Europe/Paris", 3600});
  platform::Screen::setMainBounds(platform::Rect(0, 0, 390, 844.5));
  platform::WebView::setDefaultUserAgentForTesting(std::string("Agent/1.0 \"quoted\""));
  Device device;
  const auto info = device.info();
  // The only blank is the one inside the user agent: none between tokens.
  EXPECT_EQ(info.find(' '), info.find("1.0 ") + 3);
  EXPECT_EQ(info.find('\n'), std::string::npos);
  EXPECT_NE(info.find(R"(\"platform\":\"ios\")"), std::string::npos);
  EXPECT_NE(info.find(R"(\"timeZone\":\"Europe\\/Paris\")"), std::string::npos);
  // The user agent is escaped twice: JSON writes Agent\/1.0 \"quoted\", then the string escape
  // doubles each backslash and escapes each quote.
  EXPECT_NE(info.find(R"(Agent\\/1.0 \\\"quoted\\\")"), std::string::npos);
  EXPECT_NE(info.find(R"(\"deviceWidth\":390,)"), std::string::npos);
  // 844.5 keeps its fraction, while a whole width such as 390 is written with no decimal point.
  EXPECT_NE(info.find(R"(\"deviceHeight\":844.5)"), std::string::npos);
  EXPECT_NE(info.find(R"(\"timeZoneOffset\":3600)"), std::string::npos);

  const auto json = nlohmann::json::parse(unescape(info));
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 14u);
  EXPECT_EQ(json["webViewUserAgent"], "Agent/1.0 \"quoted\"");
  EXPECT_TRUE(json["appDebuggable"].is_boolean());
  EXPECT_TRUE(json["isSimulator"].is_boolean());
  EXPECT_EQ(json["isSimulator"], false);
  EXPECT_EQ(json["appBundleVersion"], "241");
  EXPECT_EQ(device.info(), info);
}

TEST_F(DeviceTest, WebViewWithoutUserAgentStillGivesFourteenMembers) {
  platform::WebView::setDefaultUserAgentForTesting(std::nullopt);
  Device device;
  const auto json = nlohmann::json::parse(unescape(device.info()));
  EXPECT_EQ(json.size(), 14u);
  EXPECT_EQ(json["webViewUserAgent"], "");
}

TEST_F(DeviceTest, SummaryThatCannotBeWrittenGivesEmptyInfo) {
  Device device;
  // Infinity has no JSON form, so the summary can't be written and info() gives "" instead.
  device.setDeviceWidth(std::numeric_limits<double>::infinity());
  EXPECT_EQ(device.info(), "");
}

}  // namespace
}  // namespace telvo
