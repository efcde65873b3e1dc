#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace telvo::platform {

/// The system log: one line per message. By default a line goes to standard error with the local time, the
/// process name and its id, and the thread id; a host or test may install a sink of its own. Any thread; the
/// sink is called without any lock held, possibly from several threads at once, so it must be thread-safe.
class SystemLog {
 public:
  using Sink = std::function<void(std::string_view message)>;

  /// Writes `message` as one line. The message is never taken as a format.
  static void write(std::string_view message);
  /// Replaces the sink; an empty sink restores standard error. Returns the previous sink.
  static Sink setSink(Sink sink);
};

}  // namespace telvo::platform
