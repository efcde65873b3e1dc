#include <TelvoAds/core/Utils.h>

#include <TelvoAds/platform/crypto/Sha256.h>
#include <TelvoAds/platform/foundation/LocationManager.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace telvo {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, which rules out overlong forms and surrogates
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string sha256Hash(std::string_view text) {
  if (!isValidUtf8(text)) return {};
  const auto digest = platform::Sha256::hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

std::optional<std::string> getAppId(const platform::Url& url) {
  if (url.host() != kAppStoreHost) return std::nullopt;
  const std::string& text = url.description();
  // The first match of the look-behind pattern "(?<=/id)\d+" starts at the leftmost digit that directly follows
  // "/id". Only ASCII digits can occur: a parsed Url holds nothing but printable ASCII.
  constexpr std::string_view kMarker = "/id";
  for (std::size_t marker = text.find(kMarker); marker != std::string::npos; marker = text.find(kMarker, marker + 1)) {
    const std::size_t start = marker + kMarker.size();
    if (start < text.size() && isDigit(text[start])) {
      std::string candidate = text.substr(start);
      if (!isNumeric(candidate)) return std::nullopt;
      return candidate;
    }
  }
  return std::nullopt;
}

bool isNumeric(std::string_view text) noexcept { return !text.empty() && std::all_of(text.begin(), text.end(), isDigit); }

void getLocation() {
  platform::LocationManager manager;
  manager.requestWhenInUseAuthorization();
  manager.startUpdatingLocation();
}

std::string getDeviceModel() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  std::string model;
  for (const char c : names.machine) {
    if (c != '\0') model.push_back(c);
  }
  return model;
}

}  // namespace telvo
