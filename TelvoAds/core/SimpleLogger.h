#pragma once

#include <string>
#include <string_view>

namespace telvo {

/// The kit's diagnostic logger, tagged with the name of the type that owns it. A line is "Telvo::", the tag, one
/// blank and the message, written to the system log only while the kit is not in production mode (the flag is
/// read at every call). Any thread.
class SimpleLogger {
 public:
  /// `className` is the owner's plain type name, without namespace ("TelvoConfig").
  explicit SimpleLogger(std::string className);

  /// Writes `message` unless the kit runs in production mode. The message is written as is, never as a format.
  void error(std::string_view message) const;
  /// The same as error(): the kit has no levels.
  void log(std::string_view message) const;

  const std::string& className() const { return className_; }

 private:
  std::string className_;
};

}  // namespace telvo
