#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace telvo::platform {

/// The time source of the dispatch layer: monotonic time for timers and delayed work, and wall time for
/// dates. Tests install a ManualClock so that waits are fast-forwarded instead of slept through.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  /// Monotonic now. Any thread.
  virtual TimePoint now() const = 0;
  /// Wall-clock seconds since 1970-01-01T00:00:00Z. Any thread.
  virtual double secondsSince1970() const = 0;

  /// Blocks on `cv` (with `lock` held on entry and exit) until notified, or until `deadline` has passed on this
  /// clock. May return early; callers re-check their condition.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<TimePoint> deadline) = 0;

  /// Delayed work tells the clock what it waits for, so a manual clock can report and advance to it.
  virtual void registerDeadline(TimePoint) {}
  virtual void unregisterDeadline(TimePoint) {}

  /// Whether time only moves when a test moves it.
  virtual bool isManual() const { return false; }
  /// Moves a manual clock forward; the real clock ignores it.
  virtual void advance(Duration) {}

  /// The clock in force. Any thread.
  static std::shared_ptr<Clock> current();
  /// Replaces the clock in force; meant for tests, before delayed work is scheduled.
  static void setCurrent(std::shared_ptr<Clock> clock);
};

/// The real clocks of the system.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  double secondsSince1970() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override;
};

/// A clock that stands still until advanced. Waiters with a deadline re-check at least every millisecond of real
/// time, so an advance reaches every thread promptly without the clock knowing their locks.
class ManualClock final : public Clock {
 public:
  /// Starts at the real monotonic and wall time of its creation.
  ManualClock();

  TimePoint now() const override;
  double secondsSince1970() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override;
  void registerDeadline(TimePoint deadline) override;
  void unregisterDeadline(TimePoint deadline) override;
  bool isManual() const override { return true; }

  /// Moves both monotonic and wall time forward by `by`.
  void advance(Duration by) override;
  /// Sets the wall time alone, as a user setting the device clock does.
  void setSecondsSince1970(double seconds);
  /// The earliest deadline of scheduled delayed work or timers, if any.
  std::optional<TimePoint> nextDeadline() const;
  /// Waits in real time up to `timeout` until some deadline is scheduled; true when one is.
  bool waitForDeadline(std::chrono::milliseconds timeout) const;
  /// Advances to the earliest scheduled deadline (if it is in the future); false when none is scheduled.
  bool advanceToNextDeadline();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable deadlineAdded_;
  TimePoint now_;
  double wallOffset_;  // wall seconds at now_ == epoch of the steady clock
  std::multiset<TimePoint> deadlines_;
};

}  // namespace telvo::platform
