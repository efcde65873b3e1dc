#pragma once

#include <ostream>

namespace telvo::platform {

/// Insets from the four edges of a rectangle, in points: how much of it is taken away on each side.
/// A plain value; safe on any thread.
struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;

  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

/// Writes "{top, left, bottom, right}"; for test failure messages and logs.
inline std::ostream& operator<<(std::ostream& out, const EdgeInsets& insets) {
  return out << '{' << insets.top << ", " << insets.left << ", " << insets.bottom << ", " << insets.right << '}';
}

}  // namespace telvo::platform
