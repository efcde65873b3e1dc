#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvo::platform {

/// Facts about the running device and its operating system, the stand-in for the mobile OS's
/// current-device object. Each reading can be replaced by a host or a test. All members are static and
/// safe to call from any thread.
class DeviceInfo {
 public:
  /// The operating system's version text: VERSION_ID of /etc/os-release (or /usr/lib/os-release), else the
  /// kernel release from uname, else "unknown". An override set with `setSystemVersion` wins.
  static std::string systemVersion();
  /// The generic kind of device: the operating system's name from uname ("Linux" here), which is the
  /// closest this machine has to a device family; "Linux" when uname fails. An override set with
  /// `setModel` wins.
  static std::string model();

  /// Replaces the system version reading; `std::nullopt` returns to the system's answer.
  static void setSystemVersion(std::optional<std::string> version);
  /// Replaces the model reading; `std::nullopt` returns to the system's answer.
  static void setModel(std::optional<std::string> model);

  /// The unquoted VERSION_ID value of an os-release file's contents, or none when it has no usable one.
  static std::optional<std::string> versionIdFromOsRelease(std::string_view contents);

  DeviceInfo() = delete;
};

}  // namespace telvo::platform
