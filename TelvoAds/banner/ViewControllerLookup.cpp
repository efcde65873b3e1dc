#include <TelvoAds/banner/ViewControllerLookup.h>

#include <TelvoAds/platform/dispatch/MainThread.h>

namespace telvo {

std::shared_ptr<platform::ViewController> parentViewController(const platform::View& view) {
  TELVO_ASSERT_MAIN_THREAD();
  // The view itself is never a controller: the walk starts at its next responder.
  for (auto responder = view.next(); responder; responder = responder->next()) {
    if (auto* controller = responder->asViewController()) {
      return std::shared_ptr<platform::ViewController>(responder, controller);
    }
  }
  return nullptr;
}

std::shared_ptr<platform::ViewController> rootViewController(const platform::View& view) {
  TELVO_ASSERT_MAIN_THREAD();
  auto controller = parentViewController(view);
  if (!controller) return nullptr;
  while (auto parent = controller->parent()) controller = std::move(parent);
  return controller;
}

}  // namespace telvo
