#pragma once

#include <TelvoAds/platform/ui/Rect.h>

namespace telvo::platform {

/// The main screen, the stand-in for the mobile OS's screen object. There is no display to measure on
/// a headless host, so its bounds are a value the host sets (for instance from its window size).
/// All members are static and safe to call from any thread.
class Screen {
 public:
  /// The bounds of a headless screen: a typical phone in portrait, in points.
  static constexpr Rect kDefaultMainBounds{0, 0, 390, 844};

  /// The main screen's bounds in points; `kDefaultMainBounds` until a host sets others.
  static Rect mainBounds();
  /// Sets the main screen's bounds, seen by every later `mainBounds()` call.
  static void setMainBounds(Rect bounds);
  /// Returns to `kDefaultMainBounds`.
  static void resetMainBounds();

  Screen() = delete;
};

}  // namespace telvo::platform
