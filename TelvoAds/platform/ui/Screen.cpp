/*
 * Keeps the main screen bounds in one mutex-guarded global that starts at kDefaultMainBounds.
 * setMainBounds replaces it and resetMainBounds restores the default.
 */
#include <TelvoAds/platform/ui/Screen.h>

#include <mutex>

namespace telvo::platform {
namespace {

std::mutex boundsMutex;
Rect bounds = Screen::kDefaultMainBounds;

}  // namespace

Rect Screen::mainBounds() {
  std::lock_guard lock(boundsMutex);
  return bounds;
}

void Screen::setMainBounds(Rect newBounds) {
  std::lock_guard lock(boundsMutex);
  bounds = newBounds;
}

void Screen::resetMainBounds() { setMainBounds(kDefaultMainBounds); }

}  // namespace telvo::platform
