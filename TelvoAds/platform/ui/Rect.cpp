/*
 * Rectangle geometry in which "null" means an origin at positive infinity. Every operation first
 * passes a null rectangle through. The operations work on the standardized form, where a negative
 * width or height is flipped and the origin moved to the minimum corner. Intersection keeps
 * touching edges as zero-size results, and the comparisons are written so a NaN size or edge
 * counts as empty or disjoint.
 */
#include <TelvoAds/platform/ui/Rect.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace telvo::platform {

Rect Rect::null() {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  return {infinity, infinity, 0, 0};
}

bool Rect::isNull() const {
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // Only positive infinity marks null; an origin at negative infinity does not.
  return x == infinity || y == infinity;
}

bool Rect::isEmpty() const {
  // Written as "not positive" so that a NaN size counts as empty too.
  return isNull() || !(std::fabs(width) > 0) || !(std::fabs(height) > 0);
}

Rect Rect::standardized() const {
  if (isNull()) return null();
  Rect result = *this;
  // A negative width flips the origin. For example, (10, 0, -4, 2) becomes (6, 0, 4, 2).
  if (result.width < 0) {
    result.x += result.width;
    result.width = -result.width;
  }
  if (result.height < 0) {
    result.y += result.height;
    result.height = -result.height;
  }
  return result;
}

Rect Rect::offsetBy(double dx, double dy) const {
  if (isNull()) return null();
  return {x + dx, y + dy, width, height};
}

Rect Rect::intersection(const Rect& other) const {
  if (isNull() || other.isNull()) return null();
  const Rect a = standardized();
  const Rect b = other.standardized();
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  // Equal edges mean the rectangles touch: keep that zero-size common part. Only a gap (or NaN) gives null.
  if (!(right >= left) || !(bottom >= top)) return null();
  return {left, top, right - left, bottom - top};
}

// Touching rectangles, and NaN-sized ones, are not counted as intersecting because their
// intersection is empty.
bool Rect::intersects(const Rect& other) const { return !intersection(other).isEmpty(); }

// The edges come from the standardized form. For (10, 0, -4, 2), minX is 6 and maxX is 10.
double Rect::minX() const { return standardized().x; }
double Rect::minY() const { return standardized().y; }
double Rect::maxX() const {
  const Rect s = standardized();
  return s.x + s.width;
}
double Rect::maxY() const {
  const Rect s = standardized();
  return s.y + s.height;
}

std::ostream& operator<<(std::ostream& out, const Rect& rect) {
  if (rect.isNull()) return out << "null";
  return out << '(' << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << ')';
}

}  // namespace telvo::platform
