/*
 * Loads a controller's root view lazily and tracks two relations: parent and child containment,
 * and modal presentation chains. present attaches the presented controller's view to the
 * presenter's window at full size, following the window's size. dismiss picks the presenter, and
 * endPresentation takes down the chain below it. Completions are posted to the main queue and
 * never run inside the call that takes them.
 */
#include <TelvoAds/platform/ui/ViewController.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/ui/Window.h>

#include <algorithm>
#include <utility>

namespace telvo::platform {

namespace {

void runLater(ViewController::Completion completion) {
  if (!completion) return;
  // Queued, so the completion runs after the current call has returned.
  DispatchQueue::main()->async(std::move(completion));
}

}  // namespace

std::shared_ptr<ViewController> ViewController::create() {
  TELVO_ASSERT_MAIN_THREAD();
  return std::shared_ptr<ViewController>(new ViewController());
}

ViewController::~ViewController() {
  // What this controller presents goes with it; its views must not stay behind in the window.
  for (auto presented = presented_; presented; presented = presented->presented_) {
    if (const auto& view = presented->view_) view->removeFromSuperview();
  }
}

std::shared_ptr<View> ViewController::loadView() { return View::create(); }

const std::shared_ptr<View>& ViewController::view() {
  TELVO_ASSERT_MAIN_THREAD();
  if (!view_) {
    auto loaded = loadView();
    // loadView may return null; an empty view takes its place, so view_ is never null after this.
    setView(loaded ? std::move(loaded) : View::create());
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  TELVO_ASSERT_MAIN_THREAD();
  if (view == view_) return;
  if (view_) view_->viewController_.reset();
  if (view) {
    // A view is the root of one controller at a time: the previous controller drops it and will
    // load a new one.
    if (auto previous = view->viewController_.lock(); previous && previous->view_ == view) previous->view_.reset();
    // Called from a constructor, the lock gives null, and the view records no controller.
    view->viewController_ = std::static_pointer_cast<ViewController>(weak_from_this().lock());
  }
  view_ = std::move(view);
}

bool ViewController::addChild(std::shared_ptr<ViewController> child) {
  TELVO_ASSERT_MAIN_THREAD();
  auto self = std::static_pointer_cast<ViewController>(weak_from_this().lock());
  if (!self || !child) return false;
  // Walks this controller and its ancestors, so a cycle is refused.
  for (auto ancestor = self; ancestor; ancestor = ancestor->parent()) {
    if (ancestor == child) return false;
  }
  child->removeFromParent();
  child->parent_ = self;
  children_.push_back(std::move(child));
  return true;
}

void ViewController::removeFromParent() {
  TELVO_ASSERT_MAIN_THREAD();
  auto parent = parent_.lock();
  parent_.reset();
  if (!parent) return;
  std::erase_if(parent->children_, [this](const auto& child) { return child.get() == this; });
}

bool ViewController::present(std::shared_ptr<ViewController> controller, bool /*animated*/, Completion completion) {
  TELVO_ASSERT_MAIN_THREAD();
  auto self = std::static_pointer_cast<ViewController>(weak_from_this().lock());
  if (!self || !controller || controller == self || presented_) return false;
  if (controller->presentingViewController() || controller->presented_ || controller->parent()) return false;
  // view() loads this controller's view if needed. Its window is where the presented view goes.
  auto window = view()->window();
  if (!window) return false;

  presented_ = controller;
  controller->presenting_ = self;
  const auto& presentedView = controller->view();
  presentedView->setFrame(window->bounds());
  presentedView->setAutoresizingMask(AutoresizingMask::flexibleWidth | AutoresizingMask::flexibleHeight);
  window->addSubview(presentedView);
  runLater(std::move(completion));
  return true;
}

bool ViewController::dismiss(bool /*animated*/, Completion completion) {
  TELVO_ASSERT_MAIN_THREAD();
  std::shared_ptr<ViewController> presenter =
      presented_ ? std::static_pointer_cast<ViewController>(shared_from_this()) : presentingViewController();
  if (!presenter) return false;
  presenter->endPresentation();
  runLater(std::move(completion));
  return true;
}

void ViewController::endPresentation() {
  auto presented = std::move(presented_);
  presented_.reset();
  while (presented) {
    if (const auto& view = presented->view_) view->removeFromSuperview();
    presented->presenting_.reset();
    // exchange breaks each link as the walk goes, while the local keeps the next controller alive.
    presented = std::exchange(presented->presented_, nullptr);
  }
}

// Uses view_ directly, so asking for the next responder never loads the view.
std::shared_ptr<Responder> ViewController::next() const { return view_ ? view_->superview() : nullptr; }

}  // namespace telvo::platform
