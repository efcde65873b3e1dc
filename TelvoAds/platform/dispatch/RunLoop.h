#pragma once

#include <TelvoAds/platform/dispatch/Clock.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace telvo::platform {

class Timer;

/// A thread's event loop: tasks posted from any thread, delayed tasks, and timers. Posted and delayed tasks run in
/// every mode, in the order they became due; timers fire only while the loop runs in the default mode, so they pause
/// while it runs in another (for instance the tracking mode of a drag). A posted task never runs during the post.
/// Only the owning thread runs the loop; a loop is never destroyed while a thread owns it.
class RunLoop {
 public:
  using Task = std::function<void()>;
  using Mode = std::string;

  /// The default mode, in which timers fire.
  static const Mode kDefaultMode;
  /// A mode in which timers do not fire, like the one a scroll view's drag runs in.
  static const Mode kTrackingMode;

  /// The run loop of the process's first thread. Any thread may post to it; only the main thread runs it.
  static RunLoop& main();
  /// The calling thread's run loop, created on first use.
  static RunLoop& current();

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  /// Queues `task` to run on this loop's thread on a later turn. Any thread.
  void post(Task task);
  /// Queues `task` to run on a later turn once `delay` has passed on the dispatch clock. Any thread.
  void postAfter(Clock::Duration delay, Task task);

  /// Runs until stop() is called. Owning thread.
  void run(const Mode& mode = kDefaultMode);
  /// Makes the innermost run() return after the current turn. Any thread.
  void stop();
  /// Runs for `duration` of the dispatch clock. Under a manual clock time is fast-forwarded from one due timer or
  /// delayed task to the next instead of waited for. Owning thread.
  void runFor(Clock::Duration duration, const Mode& mode = kDefaultMode);
  /// Runs until `predicate` holds (checked after each turn) or `timeout` of real time has passed; returns the
  /// predicate's last value. The time-out is real even under a manual clock: it guards against waiting forever for
  /// work of other threads. Owning thread.
  bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                const Mode& mode = kDefaultMode);
  /// Runs every task and timer that is due now, and what they post, without waiting. Owning thread.
  void runUntilIdle(const Mode& mode = kDefaultMode);

  /// The mode of the innermost running turn, or none when the loop is not running. Owning thread.
  const Mode* currentMode() const { return modes_.empty() ? nullptr : &modes_.back(); }

 private:
  friend class Timer;
  RunLoop();
  ~RunLoop();

  struct Delayed {
    Clock::TimePoint deadline;
    Task task;
  };

  // Runs one turn: due posted and delayed tasks, then due timers when `mode` is the default mode.
  // Returns whether anything ran.
  bool runOnce(const Mode& mode);
  // Blocks until work may be due, a post arrives, stop() is called or `limit` passes.
  void waitForWork(const Mode& mode, std::optional<Clock::TimePoint> limit);
  std::optional<Clock::TimePoint> nextTimerDeadline() const;
  std::optional<Clock::TimePoint> nextDeadline(const Mode& mode);

  void addTimer(std::shared_ptr<Timer> timer);
  void removeTimer(const Timer* timer);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> posted_;
  std::multimap<Clock::TimePoint, Task> delayed_;
  bool stopRequested_ = false;

  // Owning thread only.
  std::vector<std::shared_ptr<Timer>> timers_;
  std::vector<Mode> modes_;
};

}  // namespace telvo::platform
