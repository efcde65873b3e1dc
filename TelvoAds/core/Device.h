#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace telvo {

/// What the ad service is told about the device, its system and the host application. Each fact is asked of the
/// platform on its first read and kept for the life of the object; an assigned value takes the place of the
/// platform's. Reads come from the thread that starts the kit or loads a banner, the main thread: the first read
/// of info() or webViewUserAgent() creates a web view. Reads from other threads are race-free all the same.
class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  /// The compact JSON summary of the other fourteen facts, escaped to stand between the double quotes of a GraphQL
  /// string (backslashes doubled, then double quotes escaped); empty when the summary cannot be written.
  std::string info();
  /// Always "ios": the service knows the kit's platform by that name.
  std::string platform();
  /// The host application's bundle identifier, or empty.
  std::string appName();
  /// The host's "CFBundleShortVersionString" when it is a text, else empty.
  std::string appVersion();
  /// Whether the kit was built in its debug configuration.
  bool appDebuggable();
  /// The host's "CFBundleVersion" when it is a text, else empty.
  std::string appBundleVersion();
  std::string osVersion();
  /// The generic kind of device, not its hardware identifier.
  std::string deviceModel();
  /// Main screen size in points.
  double deviceWidth();
  double deviceHeight();
  /// What a newly created web view reports as its user agent, or empty.
  std::string webViewUserAgent();
  /// The first preferred language with "-" replaced by "_" (zh-Hans-CN gives zh_Hans_CN), or empty.
  std::string locale();
  std::string timeZone();
  /// Seconds east of Greenwich at the first read, daylight saving included.
  std::int64_t timeZoneOffset();
  /// Whether the kit was built to run in a simulator.
  bool isSimulator();

  void setInfo(std::string value);
  void setPlatform(std::string value);
  void setAppName(std::string value);
  void setAppVersion(std::string value);
  void setAppDebuggable(bool value);
  void setAppBundleVersion(std::string value);
  void setOsVersion(std::string value);
  void setDeviceModel(std::string value);
  void setDeviceWidth(double value);
  void setDeviceHeight(double value);
  void setWebViewUserAgent(std::string value);
  void setLocale(std::string value);
  void setTimeZone(std::string value);
  void setTimeZoneOffset(std::int64_t value);
  void setIsSimulator(bool value);

  /// The summary text before GraphQL escaping, from the given facts; none when it cannot be written.
  static std::optional<std::string> summaryJson(Device& device);
  /// Escapes a JSON text to stand between the double quotes of a GraphQL string.
  static std::string escapeForGraphQL(std::string_view json);

 private:
  // One cache per fact; the platform is asked outside the lock and the first value stored wins.
  template <class T, class Compute>
  T read(std::optional<T> Device::*cache, Compute&& compute);
  template <class T>
  void assign(std::optional<T> Device::*cache, T value);

  std::mutex mutex_;
  std::optional<std::string> info_;
  std::optional<std::string> platform_;
  std::optional<std::string> appName_;
  std::optional<std::string> appVersion_;
  std::optional<bool> appDebuggable_;
  std::optional<std::string> appBundleVersion_;
  std::optional<std::string> osVersion_;
  std::optional<std::string> deviceModel_;
  std::optional<double> deviceWidth_;
  std::optional<double> deviceHeight_;
  std::optional<std::string> webViewUserAgent_;
  std::optional<std::string> locale_;
  std::optional<std::string> timeZone_;
  std::optional<std::int64_t> timeZoneOffset_;
  std::optional<bool> isSimulator_;
};

}  // namespace telvo
