#pragma once

#include <TelvoAds/platform/dispatch/Clock.h>

#include <functional>
#include <memory>

namespace telvo::platform {

class RunLoop;

/// A timer on the calling thread's run loop that fires in the default mode only. The run loop keeps a scheduled
/// timer, and with it everything its closure captures, until invalidate() (a one-shot timer invalidates itself after
/// firing). A repeating timer that falls behind skips the ticks it missed. Use it on the thread that scheduled it.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Callback = std::function<void(Timer&)>;

  /// Creates a timer and schedules it on the calling thread's run loop; the first tick comes `interval` later.
  static std::shared_ptr<Timer> scheduled(Clock::Duration interval, bool repeats, Callback callback);

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  /// Stops the timer for good and releases its closure (after the current tick, when called from inside it).
  void invalidate();
  bool isValid() const { return valid_; }
  Clock::Duration interval() const { return interval_; }
  Clock::TimePoint fireDate() const { return fireDate_; }

 private:
  friend class RunLoop;
  struct Private {};

 public:
  Timer(Private, RunLoop& loop, Clock::Duration interval, bool repeats, Callback callback);

 private:
  // Called by the run loop when the fire date has come. Returns whether the timer stays scheduled.
  bool fire(Clock::TimePoint now);

  RunLoop* loop_;
  Clock::Duration interval_;
  bool repeats_;
  Callback callback_;
  Clock::TimePoint fireDate_;
  bool valid_ = true;
  bool firing_ = false;
};

}  // namespace telvo::platform
