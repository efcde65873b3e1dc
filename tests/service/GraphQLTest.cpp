/*
 * Tests that the GraphQL query and mutation builders produce exact text documents from the
 * configured device and config, keep user strings escaped inside their literals, and print screen
 * dimensions as decimals. The fixture installs a fixed device on the shared Telvo instance before
 * each test and records the config uid that every document embeds. Tests compare whole documents,
 * or single lines split out by the helper.
 */
#include <TelvoAds/core/Device.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/core/Utils.h>
#include <TelvoAds/service/GraphQL.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/KitFixture.h"

namespace telvo {
namespace {

// Splits on newlines; a trailing newline adds no empty element, so counts reflect only content
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class GraphQLTest : public test::KitFixture {
 protected:
  GraphQLTest() {
    auto device = std::make_shared<Device>();
    device->setLocale("ko_KR");
    device->setTimeZone("Asia/Seoul");
    device->setOsVersion("17.2");
    device->setDeviceModel("iPhone");
    device->setDeviceHeight(844);
    device->setDeviceWidth(390);
    device->setAppVersion("2.4.1");
    // The remote config query below expects these backslashes and quotes unchanged, not escaped
    // again.
    device->setInfo(R"(info\\\/with\"escapes)");
    Telvo::instance()->setDevice(device);
    // Read after the device is set; each expected document embeds this uid.
    uid = Telvo::instance()->config()->uid();
  }
  std::string uid;
};

TEST_F(GraphQLTest, RemoteConfigQueryIsExactAndFollowsTheProductionFlag) {
  const auto tagHash = sha256Hash(Telvo::instance()->config()->displayTag());
  const std::string expected =
      "    query GetRemoteConfig {\n"
      "        getRemoteConfig(input: {\n"
      "            uid: \"" + uid + "\"\n"
      "            sdkv: \"0.1.3\",\n"
      "            tagHash: \"" + tagHash + "\",\n"
      "            metaInfo: \"info\\\\\\/with\\\"escapes\",\n"
      "            production: false\n"
      "        }) {\n"
      "                displayTag\n"
      "                displayTagMacro\n"
      "                active\n"
      "            }\n"
      "    }";
  EXPECT_EQ(Queries::getRemoteConfig(), expected);
  // Re-initializing with true must flip the flag; index 6 is the production line.
  Telvo::initialize(true);
  EXPECT_EQ(lines(Queries::getRemoteConfig())[6], "            production: true");
}

TEST_F(GraphQLTest, AdQueryIsExactWithDimensionsAsDecimals) {
  const auto document = Queries::requestAd("unit-1");
  auto got = lines(document);
  ASSERT_EQ(got.size(), 18u);
  // Element 11 is copied from the result so this comparison ignores the request time.
  const std::vector<std::string> expected{
      "query MyQuery {",
      "  requestAd(input: {",
      "    uid: \"" + uid + "\"",
      "    unit: \"unit-1\",",
      "    lcl: \"ko_KR\",",
      "    tz: \"Asia/Seoul\",",
      "    pf: \"ios\",",
      "    osv: \"17.2\",",
      "    model: \"iPhone\",",
      "    size: {h: 844.0, w: 390.0},",
      "    appv: \"2.4.1\",",
      got[11],  // the request time, checked below
      "}) {",
      "        id",
      "        creative",
      "        action",
      "    }",
      "}"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got[11].starts_with("    reqAt: "));
  // Skipping 11 characters (four spaces plus "reqAt: ") leaves only the timestamp.
  EXPECT_TRUE(isNumeric(got[11].substr(11)));
  EXPECT_NE(document.back(), '\n');
}

TEST_F(GraphQLTest, HostileUnitIdentifierStaysInsideItsString) {
  const auto got = lines(Queries::requestAd("a\"b\\c\nd\te\x01"));
  ASSERT_EQ(got.size(), 18u);
  EXPECT_EQ(got[3], R"(    unit: "a\"b\\c\nd\te\u0001",)");
}

TEST_F(GraphQLTest, MetricMutationIsExactAndDefaultsAbsentValues) {
  EXPECT_EQ(Mutations::invoke("AD_IMPR", std::string("tx@unit"), 1700000000123),
            "mutation TelvoMutaion {\n"
            "    invoke(input: {\n"
            "        uid: \"" + uid + "\"\n"
            "        key: \"AD_IMPR\",\n"
            "        value: \"tx@unit\",\n"
            "        time: 1700000000123\n"
            "    }) {\n"
            "        message\n"
            "    }\n"
            "}");
  // An absent value becomes an empty string and an absent time becomes 0; the last check shows
  // time also defaults when omitted.
  const auto absent = lines(Mutations::invoke("AD_CLICK", std::nullopt, std::nullopt));
  EXPECT_EQ(absent[4], "        value: \"\",");
  EXPECT_EQ(absent[5], "        time: 0");
  EXPECT_EQ(lines(Mutations::invoke("AD_CLICK", std::nullopt))[5], "        time: 0");
}

TEST(GraphQLValueTest, ScreenDimensionsAlwaysCarryAFraction) {
  const std::pair<double, const char*> cases[] = {
      {844, "844.0"}, {1194.5, "1194.5"}, {390, "390.0"}, {0, "0.0"}, {0.1, "0.1"}, {-2, "-2.0"}, {375.25, "375.25"}};
  // Whole numbers gain ".0", for example 844 becomes "844.0", while fractions such as 375.25 keep
  // their digits.
  for (auto [value, text] : cases) EXPECT_EQ(graphQLScreenDimension(value), text) << value;
}

}  // namespace
}  // namespace telvo
