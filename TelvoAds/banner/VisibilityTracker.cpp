#include <TelvoAds/banner/VisibilityTracker.h>

#include <TelvoAds/banner/ViewControllerLookup.h>
#include <TelvoAds/platform/browser/StoreProductViewController.h>
#include <TelvoAds/platform/dispatch/MainThread.h>

namespace telvo {

std::shared_ptr<VisibilityTracker> VisibilityTracker::create(const std::shared_ptr<platform::View>& view) {
  TELVO_ASSERT_MAIN_THREAD();
  return std::make_shared<VisibilityTracker>(Private{}, view);
}

VisibilityTracker::VisibilityTracker(Private, const std::shared_ptr<platform::View>& view) : view_(view) {}

VisibilityTracker::~VisibilityTracker() {
  // A polling timer holds the tracker, so there is normally none left here; the tracker may die on any thread.
  if (auto timer = std::move(timer_)) timer->invalidate();
}

void VisibilityTracker::watch() {
  TELVO_ASSERT_MAIN_THREAD();
  stopTracking();
  // The timer holds the tracker until it is invalidated, so polling outlives the owner's reference.
  timer_ = platform::Timer::scheduled(kPollInterval, true,
                                      [self = shared_from_this()](platform::Timer&) { self->onTimerTick(); });
}

void VisibilityTracker::stopTracking() {
  TELVO_ASSERT_MAIN_THREAD();
  if (auto timer = std::move(timer_)) timer->invalidate();
}

void VisibilityTracker::onTimerTick() {
  auto view = view_.lock();
  if (!view) {
    stopTracking();
    return;
  }
  if (!isViewVisible(*view)) return;
  if (auto delegate = delegate_.lock()) delegate->didVisible(*this);
  stopTracking();
}

bool VisibilityTracker::isViewVisible(const platform::View& view) {
  TELVO_ASSERT_MAIN_THREAD();
  // An App Store sheet over the view's controllers hides it, whatever the geometry says.
  if (auto root = rootViewController(view)) {
    auto presented = root->presentedViewController();
    if (presented && dynamic_cast<platform::StoreProductViewController*>(presented.get())) return false;
  }
  if (!view.window()) return false;

  auto superview = view.superview();
  if (!superview) return true;
  platform::Rect rect = view.bounds();
  const platform::View* current = &view;
  std::shared_ptr<platform::View> held;  // keeps `current` alive once it is an ancestor
  while (superview) {
    if (current->isHidden()) return false;
    rect = superview->safeAreaLayoutFrame().intersection(current->convert(rect, superview.get()));
    if (rect.isEmpty()) return false;
    held = std::move(superview);
    current = held.get();
    superview = current->superview();
  }
  return rect.intersects(current->frame());
}

}  // namespace telvo
