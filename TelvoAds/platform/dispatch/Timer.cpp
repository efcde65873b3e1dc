#include <TelvoAds/platform/dispatch/Timer.h>

#include <TelvoAds/platform/dispatch/RunLoop.h>

namespace telvo::platform {

std::shared_ptr<Timer> Timer::scheduled(Clock::Duration interval, bool repeats, Callback callback) {
  auto& loop = RunLoop::current();
  // A zero interval would make a repeating timer spin; the platform's floor is a tenth of a millisecond.
  interval = std::max(interval, Clock::Duration(std::chrono::microseconds(100)));
  auto timer = std::make_shared<Timer>(Private{}, loop, interval, repeats, std::move(callback));
  Clock::current()->registerDeadline(timer->fireDate_);
  loop.addTimer(timer);
  return timer;
}

Timer::Timer(Private, RunLoop& loop, Clock::Duration interval, bool repeats, Callback callback)
    : loop_(&loop),
      interval_(interval),
      repeats_(repeats),
      callback_(std::move(callback)),
      fireDate_(Clock::current()->now() + interval) {}

Timer::~Timer() {
  if (valid_) Clock::current()->unregisterDeadline(fireDate_);
}

void Timer::invalidate() {
  if (!valid_) return;
  valid_ = false;
  Clock::current()->unregisterDeadline(fireDate_);
  if (!firing_) callback_ = nullptr;
  // Keep this object alive until the loop has let go of it.
  auto self = shared_from_this();
  loop_->removeTimer(this);
}

bool Timer::fire(Clock::TimePoint now) {
  auto clock = Clock::current();
  clock->unregisterDeadline(fireDate_);
  if (repeats_) {
    do {
      fireDate_ += interval_;
    } while (fireDate_ <= now);
    clock->registerDeadline(fireDate_);
  } else {
    valid_ = false;
  }
  firing_ = true;
  auto self = shared_from_this();
  if (callback_) callback_(*this);
  firing_ = false;
  if (!valid_) {
    callback_ = nullptr;
    return false;
  }
  return true;
}

}  // namespace telvo::platform
