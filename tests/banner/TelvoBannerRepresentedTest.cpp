/*
 * Checks the wrapper that puts a banner into a host's view tree: makeUIView hands out the one
 * banner the wrapper built at construction, updateUIView leaves that banner unchanged, and no ad
 * is requested until the host calls load itself. Also checks the exact-match mapping between
 * banner size names and values. Finally it checks that a subclass made through TelvoBanner::create
 * still gets its web view as its only subview.
 */
#include <TelvoAds/banner/TelvoBannerRepresented.h>
#include <TelvoAds/banner/TelvoBannerSize.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/BannerFixture.h"

using telvo::sandbox::Operation;

namespace telvo {
namespace {

using Event = test::RecordingBannerDelegate::Event;

class TelvoBannerRepresentedTest : public test::BannerFixture {};

TEST_F(TelvoBannerRepresentedTest, HandsOutTheSameBannerEveryTimeAndIgnoresUpdates) {
  const TelvoBannerRepresented represented("unit-1");
  const platform::RepresentableContext context;
  auto shown = represented.makeUIView(context);
  ASSERT_TRUE(shown);
  // The same pointer from a second makeUIView call and from banner() shows the banner is built
  // once, with the wrapper, not on each call.
  EXPECT_EQ(represented.makeUIView(context), shown);
  EXPECT_EQ(represented.banner(), shown);
  EXPECT_EQ(shown->id(), "unit-1");

  // A new value for the same place reaches only updateUIView: the banner on screen stays the first one.
  const TelvoBannerRepresented next("unit-2");
  next.updateUIView(*shown, context);
  EXPECT_EQ(shown->id(), "unit-1");
  // next built a banner of its own, and updateUIView did not put it in place of the one on screen.
  EXPECT_NE(next.banner(), shown);
}

TEST_F(TelvoBannerRepresentedTest, CreationRequestsNothingUntilTheHostLoads) {
  const TelvoBannerRepresented represented("unit-1", delegate);
  EXPECT_EQ(represented.banner()->delegate(), delegate);
  represented.makeUIView({});
  // settle lets queued work run first, so a request started by makeUIView would already show up in
  // the count.
  settle();
  EXPECT_EQ(sandbox.requestCount(Operation::ad), 0u);
  EXPECT_EQ(delegate->count(), 0u);

  represented.banner()->load();
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(delegate->events(), std::vector{Event::received(*represented.banner())});
}

TEST_F(TelvoBannerRepresentedTest, WithoutADelegateTheBannerHasNone) {
  EXPECT_EQ(TelvoBannerRepresented("unit-1").banner()->delegate(), nullptr);
  // Passing no delegate and passing an empty weak_ptr both leave the banner with none.
  EXPECT_EQ(TelvoBannerRepresented("unit-1", std::weak_ptr<TelvoBannerDelegate>()).banner()->delegate(), nullptr);
}

TEST(TelvoBannerSizeTest, RawValuesAreTheExactNames) {
  // Matching is exact: a change of case, an inner or trailing space, a prefix and an unknown
  // height each give nullopt.
  const std::pair<std::string_view, std::optional<TelvoBannerSize>> cases[] = {
      {"H50", TelvoBannerSize::H50}, {"H80", TelvoBannerSize::H80}, {"H100", TelvoBannerSize::H100},
      {"h50", std::nullopt},         {"H 50", std::nullopt},        {"H120", std::nullopt},
      {"", std::nullopt},            {"H50 ", std::nullopt},        {"H5", std::nullopt},
  };
  for (const auto& [text, size] : cases) {
    EXPECT_EQ(TelvoBannerSizeFromRawValue(text), size) << '"' << text << '"';
    // Only the three valid sizes are checked the other way, so each of their names round-trips
    // exactly.
    if (size) {
      EXPECT_EQ(TelvoBannerSizeRawValue(*size), text);
    }
  }
}

}  // namespace
}  // namespace telvo

namespace telvo {
namespace {

// A host's banner that overrides one of the banner's operations.
class CountingBanner : public TelvoBanner {
 public:
  CountingBanner(Private tag, std::string unitId) : TelvoBanner(tag, std::move(unitId)) {}
  void load() override {
    ++loads;
    TelvoBanner::load();
  }
  int loads = 0;
};

TEST(TelvoBannerSubclassTest, SubclassIsMadeWhole) {
  // Made through create with the subclass type, the banner must still hold its web view as its
  // only subview, and load must reach the override.
  auto banner = TelvoBanner::create<CountingBanner>("");
  ASSERT_EQ(banner->subviews().size(), 1u);
  EXPECT_EQ(banner->subviews().front(), banner->webView());
  banner->load();
  EXPECT_EQ(banner->loads, 1);
  // Runs the main-thread work the load queued before the banner goes away.
  test::drainMain();
}

}  // namespace
}  // namespace telvo
