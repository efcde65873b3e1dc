/*
 * Implements the process-wide clock slot and the two clocks. current() and setCurrent() share one
 * heap-held slot guarded by a mutex, which starts with a SystemClock. SystemClock reads
 * steady_clock for monotonic time and system_clock for wall time, and waits directly on the
 * caller's condition variable. ManualClock keeps its own monotonic time and wall offset under its
 * own mutex, and records the deadlines that delayed work registers. Its timed waits return after
 * at most a real millisecond, so callers' loops notice an advance without the clock notifying
 * their condition variables.
 */
#include <TelvoAds/platform/dispatch/Clock.h>

#include <utility>

namespace telvo::platform {

namespace {
// A mutex rather than an atomic shared_ptr: the latter's lock-bit protocol is invisible to ThreadSanitizer.
struct CurrentClock {
  std::mutex mutex;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

CurrentClock& currentClock() {
  // Never destroyed: worker threads may still read it while the process exits.
  static auto* const current = new CurrentClock();
  return *current;
}

double wallSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::shared_ptr<Clock> Clock::current() {
  auto& current = currentClock();
  std::lock_guard lock(current.mutex);
  return current.clock;
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  // A null argument installs a fresh SystemClock, so current() never returns null.
  if (!clock) clock = std::make_shared<SystemClock>();
  auto& current = currentClock();
  // Declared before the lock, so it is destroyed after the lock is released: the old clock's
  // destructor runs outside the mutex.
  std::shared_ptr<Clock> previous;
  std::lock_guard lock(current.mutex);
  previous = std::exchange(current.clock, std::move(clock));
}

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

double SystemClock::secondsSince1970() const { return wallSecondsNow(); }

void SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline) {
  if (deadline) {
    cv.wait_until(lock, *deadline);
  } else {
    cv.wait(lock);
  }
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::now()),
      wallOffset_(wallSecondsNow() - std::chrono::duration<double>(now_.time_since_epoch()).count()) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::secondsSince1970() const {
  std::lock_guard lock(mutex_);
  return wallOffset_ + std::chrono::duration<double>(now_.time_since_epoch()).count();
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline) {
  if (!deadline) {
    cv.wait(lock);
    return;
  }
  if (now() >= *deadline) return;
  // Waits at most 1 ms of real time, then returns so the caller re-checks its condition against a
  // now_ that a test may have advanced.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualClock::registerDeadline(TimePoint deadline) {
  {
    std::lock_guard lock(mutex_);
    deadlines_.insert(deadline);
  }
  // Notified after the lock is released; this wakes waitForDeadline().
  deadlineAdded_.notify_all();
}

void ManualClock::unregisterDeadline(TimePoint deadline) {
  std::lock_guard lock(mutex_);
  // Erases a single matching entry: two tasks that share a deadline registered it twice, and each
  // unregister removes one.
  if (auto it = deadlines_.find(deadline); it != deadlines_.end()) deadlines_.erase(it);
}

void ManualClock::advance(Duration by) {
  // Zero or negative durations are ignored, so time never moves backward.
  if (by <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  now_ += by;
}

void ManualClock::setSecondsSince1970(double seconds) {
  std::lock_guard lock(mutex_);
  // Only the offset changes: monotonic time and the registered deadlines stay as they were, and
  // later advances still move wall time by the same amount.
  wallOffset_ = seconds - std::chrono::duration<double>(now_.time_since_epoch()).count();
}

std::optional<Clock::TimePoint> ManualClock::nextDeadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

bool ManualClock::waitForDeadline(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return deadlineAdded_.wait_for(lock, timeout, [this] { return !deadlines_.empty(); });
}

bool ManualClock::advanceToNextDeadline() {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return false;
  // max keeps time from moving back when the earliest deadline has already passed; the deadline
  // stays registered until its owner unregisters it.
  now_ = std::max(now_, *deadlines_.begin());
  return true;
}

}  // namespace telvo::platform
