#pragma once

#include <TelvoAds/platform/dispatch/Timer.h>
#include <TelvoAds/platform/ui/View.h>

#include <chrono>
#include <memory>

namespace telvo {

class VisibilityTracker;

/// Told by a VisibilityTracker that its view has come on screen. Held weakly by the tracker; called on the main
/// thread, from inside the tracker's tick.
class VisibilityTrackerDelegate {
 public:
  virtual ~VisibilityTrackerDelegate() = default;

  /// `tracker`'s view passed the visibility test; the tracker stops polling right after this call.
  virtual void didVisible(VisibilityTracker& tracker) = 0;

 protected:
  VisibilityTrackerDelegate() = default;
  VisibilityTrackerDelegate(const VisibilityTrackerDelegate&) = default;
  VisibilityTrackerDelegate& operator=(const VisibilityTrackerDelegate&) = default;
};

/// Watches one view until it is on screen: once started with watch(), it tests the view four times a second from
/// the main run loop (in its default mode only, so polling pauses while the loop runs in another mode) and, at
/// the first tick on which the view is visible, tells its delegate once and stops. The view and the delegate are
/// held weakly. While polling, the timer holds the tracker, so a tracker its owner lets go of keeps polling until
/// its view is gone or visible. Main thread only.
class VisibilityTracker : public std::enable_shared_from_this<VisibilityTracker> {
 public:
  /// The time between two tests; the first comes one interval after watch().
  static constexpr std::chrono::milliseconds kPollInterval{250};

  /// A new, idle tracker of `view`, with no delegate.
  static std::shared_ptr<VisibilityTracker> create(const std::shared_ptr<platform::View>& view);
  /// Stops polling first.
  ~VisibilityTracker();
  VisibilityTracker(const VisibilityTracker&) = delete;
  VisibilityTracker& operator=(const VisibilityTracker&) = delete;

  /// The delegate, while it lives.
  std::shared_ptr<VisibilityTrackerDelegate> delegate() const { return delegate_.lock(); }
  /// Sets the delegate, held weakly.
  void setDelegate(std::weak_ptr<VisibilityTrackerDelegate> delegate) { delegate_ = std::move(delegate); }

  /// Starts polling afresh on the calling thread's run loop (the main one): stops any polling first, so a tracker
  /// never runs two timers.
  void watch();
  /// Stops polling; on an idle tracker nothing changes.
  void stopTracking();
  /// Whether the tracker is polling.
  bool isTracking() const { return timer_ != nullptr; }

  /// Whether `view` counts as on screen: no App Store product sheet is presented by its root view controller,
  /// it is in a window, and either it has no superview, or neither it nor any ancestor below the topmost view is
  /// hidden and its bounds, clipped in turn to each ancestor's safe-area layout frame, stay non-empty and still
  /// meet the topmost view's frame. Opacity, covering views and time on screen do not count. Main thread.
  static bool isViewVisible(const platform::View& view);

 private:
  struct Private {};

 public:
  VisibilityTracker(Private, const std::shared_ptr<platform::View>& view);

 private:
  // One test of the view; the timer's action.
  void onTimerTick();

  std::weak_ptr<VisibilityTrackerDelegate> delegate_;
  std::weak_ptr<platform::View> view_;
  std::shared_ptr<platform::Timer> timer_;
};

}  // namespace telvo
