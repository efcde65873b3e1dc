/*
 * Installs a system-log sink that appends each line under a lock, and puts the previous sink back
 * when destroyed. lines() returns a copy, so callers can read it while more lines arrive.
 */
#pragma once

#include <TelvoAds/platform/foundation/SystemLog.h>

#include <mutex>
#include <string>
#include <vector>

namespace telvo::test {

/// Collects the system log's lines while it lives, then restores the previous sink.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this, so the capture has to stay where it is while installed.
    previous_ = platform::SystemLog::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::SystemLog::setSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  platform::SystemLog::Sink previous_;
};

}  // namespace telvo::test
