/*
 * Caches each device and application fact on its first read, asking the platform (bundle, device
 * info, screen, web view, locale, time zone) through a lambda handed to read(). A setter writes
 * into the same cache, so later reads return the set value. The mutex guards only the optional
 * caches and the lambdas run unlocked, so two first readers may both ask the platform; the first
 * value stored wins. info() builds on the other getters: summaryJson() reads all fourteen facts,
 * and escapeForGraphQL() escapes the result. The escaped text is itself cached, so setting a
 * single fact after info() was read leaves info() unchanged.
 */
#include <TelvoAds/core/Device.h>

#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/JsonWriter.h>
#include <TelvoAds/platform/foundation/Locale.h>
#include <TelvoAds/platform/foundation/TimeZone.h>
#include <TelvoAds/platform/ui/DeviceInfo.h>
#include <TelvoAds/platform/ui/Screen.h>
#include <TelvoAds/platform/web/WebView.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace telvo {

namespace {

#if defined(TELVO_DEBUG_BUILD)
// Fixed at compile time, so appDebuggable() describes the kit's own build, not the host's.
constexpr bool kDebugBuild = true;
#else
constexpr bool kDebugBuild = false;
#endif
#if defined(TELVO_SIMULATOR)
constexpr bool kSimulatorBuild = true;
#else
constexpr bool kSimulatorBuild = false;
#endif

// The text of an Info dictionary entry; a missing key or a non-text value, such as a number, gives
// the empty string.
std::string infoText(std::string_view key) {
  auto value = platform::Bundle::main()->objectForInfoDictionaryKey(key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// Double-checked: the cache is tested under the lock, but compute() runs without it. info()'s
// lambda calls the other getters, each of which locks the same non-recursive mutex, so computing
// while holding the lock would deadlock.
template <class T, class Compute>
T Device::read(std::optional<T> Device::*cache, Compute&& compute) {
  {
    std::lock_guard lock(mutex_);
    if (this->*cache) return *(this->*cache);
  }
  T value = compute();
  std::lock_guard lock(mutex_);
  // A value stored in the meantime, by another first reader or by a setter, is kept, and this
  // computed value is thrown away.
  if (!(this->*cache)) this->*cache = std::move(value);
  return *(this->*cache);
}

// Overwrites unconditionally, replacing a cached platform value as well as an earlier assignment.
template <class T>
void Device::assign(std::optional<T> Device::*cache, T value) {
  std::lock_guard lock(mutex_);
  this->*cache = std::move(value);
}

std::string Device::platform() {
  return read(&Device::platform_, [] { return std::string("ios"); });
}

std::string Device::appName() {
  // An absent bundle identifier becomes the empty string and is cached like any other value.
  return read(&Device::appName_, [] { return platform::Bundle::main()->bundleIdentifier().value_or(""); });
}

std::string Device::appVersion() {
  return read(&Device::appVersion_, [] { return infoText("CFBundleShortVersionString"); });
}

bool Device::appDebuggable() {
  return read(&Device::appDebuggable_, [] { return kDebugBuild; });
}

std::string Device::appBundleVersion() {
  return read(&Device::appBundleVersion_, [] { return infoText("CFBundleVersion"); });
}

std::string Device::osVersion() {
  return read(&Device::osVersion_, [] { return platform::DeviceInfo::systemVersion(); });
}

std::string Device::deviceModel() {
  return read(&Device::deviceModel_, [] { return platform::DeviceInfo::model(); });
}

double Device::deviceWidth() {
  // Width and height each call mainBounds() on their own first read and are cached separately.
  return read(&Device::deviceWidth_, [] { return platform::Screen::mainBounds().width; });
}

double Device::deviceHeight() {
  return read(&Device::deviceHeight_, [] { return platform::Screen::mainBounds().height; });
}

std::string Device::webViewUserAgent() {
  return read(&Device::webViewUserAgent_, [] {
    // A throwaway web view, never shown, only asked for its user agent.
    auto webView = platform::WebView::create(platform::Rect(), platform::WebViewConfiguration());
    return webView->userAgent().value_or("");
  });
}

std::string Device::locale() {
  return read(&Device::locale_, [] {
    auto languages = platform::Locale::preferredLanguages();
    // No preferred languages gives the empty string; otherwise "en-US" becomes "en_US".
    std::string first = languages.empty() ? std::string() : languages.front();
    std::replace(first.begin(), first.end(), '-', '_');
    return first;
  });
}

std::string Device::timeZone() {
  return read(&Device::timeZone_, [] { return platform::TimeZone::currentIdentifier(); });
}

std::int64_t Device::timeZoneOffset() {
  // The offset is taken once, so a later daylight saving change or time zone change is not
  // reflected.
  return read(&Device::timeZoneOffset_,
              [] { return platform::TimeZone::secondsFromGMT(std::chrono::system_clock::now()); });
}

bool Device::isSimulator() {
  return read(&Device::isSimulator_, [] { return kSimulatorBuild; });
}

// Reads through the public getters, so every fact it reports is also cached on the given device.
std::optional<std::string> Device::summaryJson(Device& device) {
  // Every fact is read (and so computed) in this order before the summary is written.
  nlohmann::json summary = nlohmann::json::object();
  summary["platform"] = device.platform();
  summary["appName"] = device.appName();
  summary["appVersion"] = device.appVersion();
  summary["appDebuggable"] = device.appDebuggable();
  summary["appBundleVersion"] = device.appBundleVersion();
  summary["osVersion"] = device.osVersion();
  summary["deviceModel"] = device.deviceModel();
  summary["deviceWidth"] = device.deviceWidth();
  summary["deviceHeight"] = device.deviceHeight();
  summary["webViewUserAgent"] = device.webViewUserAgent();
  summary["locale"] = device.locale();
  summary["timeZone"] = device.timeZone();
  summary["timeZoneOffset"] = device.timeZoneOffset();
  summary["isSimulator"] = device.isSimulator();
  // A failed write gives none, which info() turns into an empty, cached text.
  return platform::jsonCompactString(summary);
}

// Backslashes are doubled, then double quotes are escaped: {"k":"a\nb"} becomes {\"k\":\"a\\nb\"}.
// The reservation adds a quarter of the input size, and the string grows past it when needed.
std::string Device::escapeForGraphQL(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  for (const char c : json) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Device::info() {
  // Captures this; the calls it makes into the other getters rely on read() running compute
  // without holding the lock.
  return read(&Device::info_, [this] {
    auto json = summaryJson(*this);
    // When the summary cannot be written, the empty string is cached and stays until setInfo()
    // replaces it.
    return json ? escapeForGraphQL(*json) : std::string();
  });
}

// Each setter takes the place of any cached or later computed value for its fact only; info() is
// not rebuilt.
void Device::setInfo(std::string value) { assign(&Device::info_, std::move(value)); }
void Device::setPlatform(std::string value) { assign(&Device::platform_, std::move(value)); }
void Device::setAppName(std::string value) { assign(&Device::appName_, std::move(value)); }
void Device::setAppVersion(std::string value) { assign(&Device::appVersion_, std::move(value)); }
void Device::setAppDebuggable(bool value) { assign(&Device::appDebuggable_, value); }
void Device::setAppBundleVersion(std::string value) { assign(&Device::appBundleVersion_, std::move(value)); }
void Device::setOsVersion(std::string value) { assign(&Device::osVersion_, std::move(value)); }
void Device::setDeviceModel(std::string value) { assign(&Device::deviceModel_, std::move(value)); }
void Device::setDeviceWidth(double value) { assign(&Device::deviceWidth_, value); }
void Device::setDeviceHeight(double value) { assign(&Device::deviceHeight_, value); }
void Device::setWebViewUserAgent(std::string value) { assign(&Device::webViewUserAgent_, std::move(value)); }
void Device::setLocale(std::string value) { assign(&Device::locale_, std::move(value)); }
void Device::setTimeZone(std::string value) { assign(&Device::timeZone_, std::move(value)); }
void Device::setTimeZoneOffset(std::int64_t value) { assign(&Device::timeZoneOffset_, value); }
void Device::setIsSimulator(bool value) { assign(&Device::isSimulator_, value); }

}  // namespace telvo
