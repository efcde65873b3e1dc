#include <TelvoAds/platform/ui/Rect.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace telvo::platform {
namespace {

struct IntersectionCase {
  const char* name;
  Rect a;
  Rect b;
  Rect expected;
  bool intersects;
};

TEST(RectTest, IntersectionAndIntersectsFollowCoreGraphicsInBothOrders) {
  const IntersectionCase cases[] = {
      {"overlap", {0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, true},
      {"contained", {0, 0, 10, 10}, {2, 2, 3, 3}, {2, 2, 3, 3}, true},
      {"identical", {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, true},
      {"thin strip", {0, 0, 100, 100}, {0, 99.5, 100, 50}, {0, 99.5, 100, 0.5}, true},
      {"touching edge gives zero width", {0, 0, 10, 10}, {10, 2, 10, 5}, {10, 2, 0, 5}, false},
      {"touching corner gives a point", {0, 0, 10, 10}, {10, 10, 5, 5}, {10, 10, 0, 0}, false},
      {"zero-size rect inside", {0, 0, 10, 10}, {5, 5, 0, 0}, {5, 5, 0, 0}, false},
      {"gap on x", {0, 0, 10, 10}, {10.5, 0, 5, 5}, Rect::null(), false},
      {"gap on y", {0, 0, 10, 10}, {0, -6, 5, 5}, Rect::null(), false},
      {"negative sizes are standardized", {10, 10, -10, -10}, {5, 5, 10, 10}, {5, 5, 5, 5}, true},
      {"null with a rect", Rect::null(), {0, 0, 10, 10}, Rect::null(), false},
      {"null with null", Rect::null(), Rect::null(), Rect::null(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.intersection(c.b), c.expected);
    EXPECT_EQ(c.b.intersection(c.a), c.expected);
    EXPECT_EQ(c.a.intersects(c.b), c.intersects);
    EXPECT_EQ(c.b.intersects(c.a), c.intersects);
  }
}

TEST(RectTest, TouchingRectanglesHaveAnEmptyButNotNullIntersection) {
  const Rect touching = Rect{0, 0, 10, 10}.intersection({10, 0, 10, 10});
  EXPECT_FALSE(touching.isNull());
  EXPECT_TRUE(touching.isEmpty());
}

TEST(RectTest, IsEmptyForNullZeroAndNaNSizesButNotForNegativeOnes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Rect rect;
    bool empty;
  } cases[] = {
      {{}, true},          {{0, 0, 0, 5}, true},  {{0, 0, 5, 0}, true},   {Rect::null(), true},
      {{0, 0, nan, 5}, true}, {{1, 1, 1, 1}, false}, {{0, 0, -5, 5}, false}, {{0, 0, 5, -0.25}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rect));
    EXPECT_EQ(c.rect.isEmpty(), c.empty);
  }
}

TEST(RectTest, NullIsInfiniteOriginWithZeroSize) {
  const Rect null = Rect::null();
  EXPECT_TRUE(null.isNull());
  EXPECT_TRUE(std::isinf(null.x));
  EXPECT_TRUE(std::isinf(null.y));
  EXPECT_EQ(null.width, 0);
  EXPECT_EQ(null.height, 0);
  EXPECT_FALSE(Rect().isNull());
}

TEST(RectTest, StandardizedMovesTheOriginToTheMinimumCorner) {
  EXPECT_EQ(Rect(10, 20, -4, -6).standardized(), Rect(6, 14, 4, 6));
  EXPECT_EQ(Rect(1, 2, 3, 4).standardized(), Rect(1, 2, 3, 4));
  EXPECT_TRUE(Rect::null().standardized().isNull());

  const Rect flipped{10, 20, -4, -6};
  EXPECT_EQ(flipped.minX(), 6);
  EXPECT_EQ(flipped.maxX(), 10);
  EXPECT_EQ(flipped.minY(), 14);
  EXPECT_EQ(flipped.maxY(), 20);
}

TEST(RectTest, OffsetByMovesTheOriginAndLeavesNullAlone) {
  EXPECT_EQ(Rect(1, 2, 3, 4).offsetBy(10, -2), Rect(11, 0, 3, 4));
  EXPECT_TRUE(Rect::null().offsetBy(5, 5).isNull());
}

}  // namespace
}  // namespace telvo::platform
