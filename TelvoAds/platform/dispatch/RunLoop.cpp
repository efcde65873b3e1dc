/*
 * Implements the event loop. post() and postAfter() fill posted_ and delayed_ under mutex_ from
 * any thread and notify wake_; the owning thread drives turns through runOnce(). Each turn takes
 * everything posted so far plus the delayed tasks due at its start, runs them outside the lock,
 * and then, in the default mode only, fires due timers from timers_, which only the owning thread
 * touches. run(), runFor(), runUntil() and runUntilIdle() alternate turns with waitForWork() or,
 * under a manual clock, with advancing the clock. Delayed deadlines are registered with the clock
 * when queued and unregistered when they run or the loop is destroyed.
 */
#include <TelvoAds/platform/dispatch/RunLoop.h>

#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/dispatch/Timer.h>

#include <algorithm>

namespace telvo::platform {

const RunLoop::Mode RunLoop::kDefaultMode = "kCFRunLoopDefaultMode";
const RunLoop::Mode RunLoop::kTrackingMode = "UITrackingRunLoopMode";

RunLoop::RunLoop() = default;

RunLoop::~RunLoop() {
  std::lock_guard lock(mutex_);
  auto clock = Clock::current();
  // Unregisters the deadlines of delayed tasks that never ran, so a manual clock stops reporting
  // them.
  for (const auto& [deadline, task] : delayed_) clock->unregisterDeadline(deadline);
}

RunLoop& RunLoop::main() {
  // Never destroyed: tasks may still be posted to it while the process exits.
  static RunLoop* const loop = new RunLoop();
  return *loop;
}

RunLoop& RunLoop::current() {
  // The main thread always gets the shared main loop; every other thread gets a loop of its own.
  if (isMainThread()) return main();
  struct Owned {
    RunLoop* loop = new RunLoop();
    ~Owned() { delete loop; }
  };
  // Destroyed when the thread exits, and it deletes that thread's loop.
  thread_local Owned owned;
  return *owned.loop;
}

void RunLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void RunLoop::postAfter(Clock::Duration delay, Task task) {
  auto clock = Clock::current();
  const auto deadline = clock->now() + std::max(delay, Clock::Duration::zero());
  {
    std::lock_guard lock(mutex_);
    // A multimap inserts after existing equal keys, so tasks with the same deadline run in the
    // order they were posted.
    delayed_.emplace(deadline, std::move(task));
    clock->registerDeadline(deadline);
  }
  wake_.notify_all();
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

bool RunLoop::runOnce(const Mode& mode) {
  auto clock = Clock::current();
  const auto now = clock->now();
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    // Delayed tasks that are due join the batch behind the tasks posted before them.
    batch.swap(posted_);
    // upper_bound includes deadlines equal to now, so a task due exactly now runs in this turn.
    auto dueEnd = delayed_.upper_bound(now);
    for (auto it = delayed_.begin(); it != dueEnd; ++it) {
      clock->unregisterDeadline(it->first);
      batch.push_back(std::move(it->second));
    }
    delayed_.erase(delayed_.begin(), dueEnd);
  }
  bool ran = !batch.empty();
  // Pushed before any task runs and popped only after the timers, so currentMode() names this mode
  // inside both task and timer callbacks.
  modes_.push_back(mode);
  for (auto& task : batch) {
    // Tasks run without mutex_ held, so they may post to this loop.
    if (task) task();
  }
  batch.clear();

  if (mode == kDefaultMode) {
    // Snapshot: a timer callback may schedule or invalidate timers.
    std::vector<std::shared_ptr<Timer>> due;
    for (const auto& timer : timers_) {
      if (timer->isValid() && timer->fireDate() <= now) due.push_back(timer);
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->fireDate() < b->fireDate(); });
    for (const auto& timer : due) {
      // Checked again because an earlier timer's callback may have invalidated this one.
      if (!timer->isValid()) continue;
      ran = true;
      // fire() gets the current time rather than the start of the turn; a false result removes the
      // timer from this loop.
      if (!timer->fire(clock->now())) removeTimer(timer.get());
    }
  }
  modes_.pop_back();
  return ran;
}

std::optional<Clock::TimePoint> RunLoop::nextTimerDeadline() const {
  std::optional<Clock::TimePoint> next;
  for (const auto& timer : timers_) {
    if (timer->isValid() && (!next || timer->fireDate() < *next)) next = timer->fireDate();
  }
  return next;
}

std::optional<Clock::TimePoint> RunLoop::nextDeadline(const Mode& mode) {
  // Timers count only in the default mode, since no other mode fires them.
  std::optional<Clock::TimePoint> next = mode == kDefaultMode ? nextTimerDeadline() : std::nullopt;
  std::lock_guard lock(mutex_);
  if (!delayed_.empty() && (!next || delayed_.begin()->first < *next)) next = delayed_.begin()->first;
  return next;
}

void RunLoop::waitForWork(const Mode& mode, std::optional<Clock::TimePoint> limit) {
  auto clock = Clock::current();
  std::optional<Clock::TimePoint> deadline = mode == kDefaultMode ? nextTimerDeadline() : std::nullopt;
  // The earlier of the next timer and the caller's limit wins.
  if (limit && (!deadline || *limit < *deadline)) deadline = limit;
  std::unique_lock lock(mutex_);
  if (!delayed_.empty() && (!deadline || delayed_.begin()->first < *deadline)) deadline = delayed_.begin()->first;
  // Pending posts or a stop request end the wait at once, and so does a deadline that has already
  // passed.
  if (!posted_.empty() || stopRequested_) return;
  if (deadline && clock->now() >= *deadline) return;
  clock->waitUntil(wake_, lock, deadline);
}

void RunLoop::run(const Mode& mode) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The request is cleared on return, so a later run() is not ended by it. A stop() made
      // before run() ends that run before its first turn.
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
    }
    runOnce(mode);
    waitForWork(mode, std::nullopt);
  }
}

void RunLoop::runFor(Clock::Duration duration, const Mode& mode) {
  auto clock = Clock::current();
  const auto end = clock->now() + duration;
  for (;;) {
    runOnce(mode);
    if (clock->now() >= end) return;
    if (clock->isManual()) {
      {
        std::lock_guard lock(mutex_);
        // Posts are pending, so another turn runs before the clock moves.
        if (!posted_.empty()) continue;
      }
      // Fast-forward to whatever comes first: the next due item of this loop, or the end.
      auto next = nextDeadline(mode);
      // Example: with end 10 s away and the next delayed task 3 s away, the clock advances 3 s and
      // the next turn runs that task; this repeats until end.
      auto target = next && *next < end ? *next : end;
      clock->advance(target - clock->now());
    } else {
      waitForWork(mode, end);
    }
  }
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                       const Mode& mode) {
  // The predicate may turn on work of other threads that posts nothing here: look again every few milliseconds.
  constexpr auto kSlice = std::chrono::milliseconds(2);
  // Measured on steady_clock, not on the dispatch clock, so a manual clock cannot stall the
  // timeout.
  const auto realEnd = std::chrono::steady_clock::now() + timeout;
  auto clock = Clock::current();
  for (;;) {
    runOnce(mode);
    // The predicate is checked only after a turn, so at least one turn runs even if it already
    // holds.
    if (predicate()) return true;
    const auto realNow = std::chrono::steady_clock::now();
    if (realNow >= realEnd) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(kSlice, realEnd - realNow);
    if (clock->isManual()) {
      // The manual clock moves only when the test moves it; real time merely bounds the wait.
      std::unique_lock lock(mutex_);
      // Only a post ends this wait early; delayed tasks and timers stay put until the test
      // advances the clock.
      if (posted_.empty()) wake_.wait_for(lock, slice);
    } else {
      waitForWork(mode, clock->now() + std::chrono::duration_cast<Clock::Duration>(slice));
    }
  }
}

void RunLoop::runUntilIdle(const Mode& mode) {
  // Returns after the first turn in which nothing ran; a task that posts itself again on every
  // turn keeps this loop going.
  while (runOnce(mode)) {
  }
}

// No lock: timers_ is touched only by the owning thread.
void RunLoop::addTimer(std::shared_ptr<Timer> timer) { timers_.push_back(std::move(timer)); }

void RunLoop::removeTimer(const Timer* timer) {
  // Matches by address and removes every entry that holds that timer.
  std::erase_if(timers_, [timer](const auto& held) { return held.get() == timer; });
}

}  // namespace telvo::platform
