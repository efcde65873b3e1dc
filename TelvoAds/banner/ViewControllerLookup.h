#pragma once

#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/ui/ViewController.h>

#include <memory>

namespace telvo {

/// The nearest view controller on `view`'s responder chain: the controller of the first view, from `view` up,
/// that is a controller's root view. None when there is no such controller. Computed on every call; main thread.
std::shared_ptr<platform::ViewController> parentViewController(const platform::View& view);

/// The topmost container of parentViewController(view): its parent, that one's parent, and so on. Only
/// containment is followed, never presentation. None when the view has no view controller. Main thread.
std::shared_ptr<platform::ViewController> rootViewController(const platform::View& view);

}  // namespace telvo
