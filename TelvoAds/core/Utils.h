#pragma once

#include <TelvoAds/platform/foundation/Url.h>

#include <optional>
#include <string>
#include <string_view>

namespace telvo {

/// The host under which the App Store serves its product web pages.
inline constexpr std::string_view kAppStoreHost = "apps.apple.com";

/// SHA-256 of the UTF-8 bytes of `text` as 64 lower-case hexadecimal digits; the empty text when `text` is not
/// valid UTF-8 (it cannot be converted to UTF-8). Any thread. See platform::Sha256 for its only (practically
/// unreachable) exceptions.
std::string sha256Hash(std::string_view text);

/// The numeric App Store application identifier of a product-page link, or none. The host must be exactly
/// `kAppStoreHost` (case-sensitive), and the link's text from the first digit directly after "/id" to its end
/// must be all ASCII digits: ".../app/name/id123" gives "123"; a query, fragment, trailing slash or further path
/// after the digits gives none. Any thread.
std::optional<std::string> getAppId(const platform::Url& url);

/// True when `text` is one or more of the ASCII digits 0 to 9 and nothing else. Any thread.
bool isNumeric(std::string_view text) noexcept;

/// Asks the platform's location manager for when-in-use authorization and to start updates, then lets it go.
/// Nothing in the kit calls it. Main thread.
void getLocation();

/// The hardware name from uname(2)'s machine field (such as "x86_64"); the empty text if uname fails. Any thread.
std::string getDeviceModel();

}  // namespace telvo
