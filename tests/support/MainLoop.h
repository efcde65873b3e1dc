#pragma once

#include <TelvoAds/platform/dispatch/Clock.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>

#include <chrono>
#include <functional>
#include <memory>

namespace telvo::test {

/// Pumps the main run loop until `predicate` holds or `timeout` of real time has passed.
inline bool pumpMainUntil(const std::function<bool()>& predicate,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return platform::RunLoop::main().runUntil(predicate, timeout);
}

/// Runs whatever the main run loop has due now.
inline void drainMain() { platform::RunLoop::main().runUntilIdle(); }

/// Installs a manual dispatch clock for the lifetime of a test and restores the real one afterwards.
class ManualClockScope {
 public:
  ManualClockScope() : clock_(std::make_shared<platform::ManualClock>()) { platform::Clock::setCurrent(clock_); }
  ~ManualClockScope() { platform::Clock::setCurrent(nullptr); }
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;

  platform::ManualClock& operator*() const { return *clock_; }
  platform::ManualClock* operator->() const { return clock_.get(); }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
};

}  // namespace telvo::test
