/*
 * A window is the top view of a tree. A single weak slot records the key window, and the root
 * controller's view is placed over the whole window, following its size.
 */
#include <TelvoAds/platform/ui/Window.h>

#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/ui/ViewController.h>

namespace telvo::platform {

namespace {

// Main thread only.
std::weak_ptr<Window>& keyWindowSlot() {
  // Weak, so the slot never keeps a window alive; keyWindow() gives null once that window is
  // released.
  static std::weak_ptr<Window> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Window> Window::create(const Rect& frame) { return std::shared_ptr<Window>(new Window(frame)); }

Window::Window(const Rect& frame) : View(frame) { setHidden(true); }

Window::~Window() = default;

void Window::setSafeAreaInsets(const EdgeInsets& insets) {
  TELVO_ASSERT_MAIN_THREAD();
  safeAreaInsets_ = insets;
  // Every view's cached insets derive from these, so the generation is bumped.
  geometryDidChange();
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  TELVO_ASSERT_MAIN_THREAD();
  if (controller == rootViewController_) return;
  if (rootViewController_) {
    const auto& oldView = rootViewController_->viewIfLoaded();
    // The old view is removed only if it still sits directly in this window.
    if (oldView && oldView->superview().get() == this) oldView->removeFromSuperview();
  }
  rootViewController_ = std::move(controller);
  if (!rootViewController_) return;
  const auto& view = rootViewController_->view();
  view->setFrame(bounds());
  view->setAutoresizingMask(AutoresizingMask::flexibleWidth | AutoresizingMask::flexibleHeight);
  addSubview(view);
}

void Window::makeKeyAndVisible() {
  TELVO_ASSERT_MAIN_THREAD();
  setHidden(false);
  keyWindowSlot() = std::static_pointer_cast<Window>(shared_from_this());
}

bool Window::isKeyWindow() const {
  TELVO_ASSERT_MAIN_THREAD();
  return keyWindowSlot().lock().get() == this;
}

std::shared_ptr<Window> Window::keyWindow() {
  TELVO_ASSERT_MAIN_THREAD();
  return keyWindowSlot().lock();
}

}  // namespace telvo::platform
