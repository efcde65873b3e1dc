/*
 * Builds the ad service's GraphQL documents as text. Every text argument passes through
 * graphQLString(), screen sizes through graphQLScreenDimension(), and integers through
 * std::to_string. The queries read the configuration and device from Telvo::instance() when they
 * are called, and the device summary is the only value inserted between quotes without escaping
 * here.
 */
#include <TelvoAds/service/GraphQL.h>

#include <TelvoAds/core/Date.h>
#include <TelvoAds/core/Device.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/core/Utils.h>
#include <TelvoAds/platform/foundation/JsonWriter.h>

#include <array>
#include <charconv>
#include <cmath>

namespace telvo {

std::string graphQLString(std::string_view text) {
  // GraphQL's string escapes are JSON's; slashes stay as they are.
  std::string out;
  // Two extra bytes cover the quotes; escapes may still grow the string beyond this.
  out.reserve(text.size() + 2);
  platform::appendQuotedString(out, text, false);
  return out;
}

std::string graphQLScreenDimension(double value) {
  // These words return early, so they never get the ".0" suffix added below.
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  std::array<char, 64> buffer{};
  const double magnitude = std::fabs(value);
  // Fixed notation across every plausible screen size; the shortest form (with an exponent) beyond it.
  const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto [end, ec] = fixed ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed)
                         : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
  // Text with a decimal point or an exponent already reads as a float literal and is left
  // unchanged.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string Queries::getRemoteConfig() {
  auto telvo = Telvo::instance();
  auto config = telvo->config();
  std::string document;
  document.reserve(1024);
  document += "    query GetRemoteConfig {\n";
  document += "        getRemoteConfig(input: {\n";
  // GraphQL treats commas as optional separators, so the line break alone ends this argument.
  document += "            uid: " + graphQLString(config->uid()) + "\n";
  document += "            sdkv: " + graphQLString(config->sdkVersion()) + ",\n";
  // Only the hash of the display tag is sent, and it is escaped like any other text.
  document += "            tagHash: " + graphQLString(sha256Hash(config->displayTag())) + ",\n";
  // The device summary arrives already escaped for a GraphQL string.
  document += "            metaInfo: \"" + telvo->device()->info() + "\",\n";
  // The flag is written as a bare GraphQL Boolean literal, not as a string.
  document += std::string("            production: ") + (telvo->isProduction() ? "true" : "false") + "\n";
  document += "        }) {\n";
  document += "                displayTag\n";
  document += "                displayTagMacro\n";
  document += "                active\n";
  document += "            }\n";
  document += "    }";
  return document;
}

std::string Queries::requestAd(std::string_view unitId) {
  auto telvo = Telvo::instance();
  auto config = telvo->config();
  auto device = telvo->device();
  std::string document;
  document.reserve(512);
  document += "query MyQuery {\n";
  document += "  requestAd(input: {\n";
  document += "    uid: " + graphQLString(config->uid()) + "\n";
  document += "    unit: " + graphQLString(unitId) + ",\n";
  document += "    lcl: " + graphQLString(device->locale()) + ",\n";
  document += "    tz: " + graphQLString(device->timeZone()) + ",\n";
  document += "    pf: " + graphQLString(device->platform()) + ",\n";
  document += "    osv: " + graphQLString(device->osVersion()) + ",\n";
  document += "    model: " + graphQLString(device->deviceModel()) + ",\n";
  // The size is an input object whose h and w are float literals such as 844.0.
  document += "    size: {h: " + graphQLScreenDimension(device->deviceHeight()) +
              ", w: " + graphQLScreenDimension(device->deviceWidth()) + "},\n";
  document += "    appv: " + graphQLString(device->appVersion()) + ",\n";
  // Milliseconds are written as a bare integer literal.
  document += "    reqAt: " + std::to_string(currentTimeMillis()) + "\n";
  document += "}) {\n";
  document += "        id\n";
  document += "        creative\n";
  document += "        action\n";
  document += "    }\n";
  document += "}";
  return document;
}

std::string Mutations::invoke(std::string_view key, const std::optional<std::string>& value,
                              std::optional<std::int64_t> time) {
  // This mutation reads only the configuration, not the device.
  auto config = Telvo::instance()->config();
  std::string document;
  document.reserve(256);
  document += "mutation TelvoMutaion {\n";
  document += "    invoke(input: {\n";
  document += "        uid: " + graphQLString(config->uid()) + "\n";
  document += "        key: " + graphQLString(key) + ",\n";
  document += "        value: " + graphQLString(value.value_or("")) + ",\n";
  // An explicit std::nullopt is sent as 0, the same as the default argument.
  document += "        time: " + std::to_string(time.value_or(0)) + "\n";
  document += "    }) {\n";
  document += "        message\n";
  document += "    }\n";
  document += "}";
  return document;
}

}  // namespace telvo
