#pragma once

#include <ostream>

namespace telvo::platform {

/// A rectangle in points: origin x, y and size width, height, the way CoreGraphics models one.
/// A plain value type; every operation is pure and safe on any thread.
///
/// Width and height may be negative; the geometric operations (`minX()`, `intersection`, `isEmpty`,
/// `intersects`) work on the standardized form, as CoreGraphics does. The null rectangle (infinite
/// origin, zero size) stands for "no rectangle at all", e.g. the intersection of two disjoint ones.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  /// The zero rectangle.
  constexpr Rect() = default;
  /// A rectangle with the given origin and size.
  constexpr Rect(double x, double y, double width, double height) : x(x), y(y), width(width), height(height) {}

  /// The null rectangle: origin at +infinity, zero size. `isNull()` and `isEmpty()` hold for it.
  static Rect null();

  /// True for the null rectangle (an infinite origin coordinate).
  bool isNull() const;
  /// True for the null rectangle and for a rectangle whose width or height is zero (or not a number).
  /// A negative width or height is not empty: it is standardized first.
  bool isEmpty() const;

  /// The same rectangle with a non-negative width and height (the origin moves to the minimum corner).
  /// The null rectangle stays null.
  Rect standardized() const;
  /// The rectangle moved by (dx, dy). The null rectangle stays null.
  Rect offsetBy(double dx, double dy) const;

  /// The common part of the two rectangles, standardized. Null when either is null or when they have
  /// no point in common. Rectangles that only touch along an edge (or at a corner) have a common part of
  /// zero width or height: the result is that degenerate rectangle, which `isEmpty()`, not null.
  Rect intersection(const Rect& other) const;
  /// True when the two rectangles overlap in a region of positive width and height
  /// (the intersection is not empty); touching edges do not count.
  bool intersects(const Rect& other) const;

  /// Edges of the standardized rectangle.
  double minX() const;
  double minY() const;
  double maxX() const;
  double maxY() const;

  /// Member-wise equality (no standardizing): two null rectangles are equal.
  friend bool operator==(const Rect&, const Rect&) = default;
};

/// Writes "(x, y, width, height)", or "null"; for test failure messages and logs.
std::ostream& operator<<(std::ostream& out, const Rect& rect);

}  // namespace telvo::platform
