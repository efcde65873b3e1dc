/*
 * Tests how a banner showing its first ad handles link taps and new-window requests from its web
 * view. A tap on a web or App Store address is cancelled and reported as one AD_CLICK metric and
 * one clicked delegate event. It is then opened in an in-app browser or a product sheet presented
 * from the scene's root, and a reload of the unit follows once that presentation is done. The
 * fixture loads and shows unit-1 in SetUp. Tests then drive the web view and pump the main loop,
 * or wait on the sandbox's recorded requests. Other navigation types and links without an address
 * are allowed or ignored with no click. Failed product loads, windows without a view controller
 * and non-web schemes report the click but open nothing and do not reload.
 */
#include <TelvoAds/banner/TelvoBanner.h>
#include <TelvoAds/platform/browser/SafariViewController.h>
#include <TelvoAds/platform/browser/StoreProductViewController.h>
#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/ui/Window.h>
#include <TelvoAds/platform/web/NavigationAction.h>

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/BannerFixture.h"

using namespace std::chrono_literals;
using telvo::sandbox::Operation;

namespace telvo {
namespace {

using Event = test::RecordingBannerDelegate::Event;
using test::drainMain;
using platform::NavigationActionPolicy;
using platform::NavigationType;
using platform::SafariViewController;
using platform::StoreProductViewController;
using platform::Url;

constexpr const char* kLanding = "https://telvo.example/landing";
// The last path segment is "id" followed only by digits, which makes the product loader receive
// {"id", "123"}.
constexpr const char* kAppStoreLink = "https://apps.apple.com/app/name/id123";
// The value of the reports of a click on the first ad of unit-1.
constexpr const char* kFirstClick = "sandbox-ad-1@unit-1";

Url url(const char* text) { return Url::parse(text).value(); }

// A banner on screen that shows its first ad.
class BannerClickTest : public test::BannerFixture {
 protected:
  // The first ad must be "sandbox-ad-1", which kFirstClick and the reload checks rely on. Its page
  // is saved so a click can be shown to leave it unchanged.
  void SetUp() override {
    banner = placedBanner("unit-1");
    loadAndShow(*banner);
    ASSERT_EQ(banner->txId(), "sandbox-ad-1");
    page = banner->webView()->html();
  }

  // Asks the banner for a navigation decision as its web view does; answers the decisions given during the call.
  std::vector<NavigationActionPolicy> decide(NavigationType type, std::optional<Url> link) {
    // The decision callback fills the vector by reference, so an empty result means no decision
    // was given during the call.
    std::vector<NavigationActionPolicy> decisions;
    banner->decidePolicyFor(*banner->webView(), platform::NavigationAction{type, {std::move(link)}},
                            [&decisions](NavigationActionPolicy policy) { decisions.push_back(policy); });
    return decisions;
  }

  // This is null while nothing is presented, which the EXPECT_FALSE(presented()) checks rely on.
  std::shared_ptr<platform::ViewController> presented() const { return scene.root->presentedViewController(); }
  // Two ad requests are the load in SetUp plus exactly one reload.
  bool reloaded() { return adRequests("unit-1") == 2; }

  // The click was reported once with the current ad, the delegate told once, and the ad page left as it was.
  // Runs `tap` and checks that exactly one more click was reported and told to the delegate.
  void expectOneMoreClick(const std::function<void()>& tap) {
    // The counts are taken before the tap, so the checks are relative and a loop can call this
    // several times on the same banner. settle() before the final count lets a duplicate report
    // show up.
    const auto events = delegate->count();
    const auto clicks = metrics("AD_CLICK").size();
    tap();
    ASSERT_TRUE(waitForEvents(events + 1));
    ASSERT_TRUE(waitForMetrics("AD_CLICK", clicks + 1));
    settle();
    EXPECT_EQ(metrics("AD_CLICK").size(), clicks + 1);
    EXPECT_EQ(delegate->events().back(), Event::clicked(*banner));
  }

  void expectOneClickHandled() {
    // settle() after the first metric gives a duplicate click time to arrive before the exact
    // checks. An unchanged page and a web view still at about:blank show that the cancelled
    // navigation never loaded the link.
    ASSERT_TRUE(waitForMetrics("AD_CLICK", 1));
    settle();
    EXPECT_EQ(metrics("AD_CLICK"), std::vector<std::string>{kFirstClick});
    const auto events = delegate->events();
    EXPECT_EQ(std::ranges::count(events, Event::clicked(*banner)), 1) << ::testing::PrintToString(events);
    EXPECT_EQ(banner->webView()->html(), page);
    EXPECT_EQ(banner->webView()->url()->description(), "about:blank");
  }

  std::shared_ptr<TelvoBanner> banner;
  std::string page;
};

TEST_F(BannerClickTest, TappedLinkIsCancelledReportedOpenedInTheBrowserAndFollowedByAReload) {
  banner->webView()->activateLink(url(kLanding));
  // Three events are received, clicked and then received again for the reloaded ad. Only after
  // both does the click's outcome get checked.
  ASSERT_TRUE(pumpUntil([&] { return reloaded() && delegate->count() == 3; }));
  expectOneClickHandled();

  auto browser = std::dynamic_pointer_cast<SafariViewController>(presented());
  ASSERT_TRUE(browser) << "presented from the root view controller";
  EXPECT_EQ(browser->url().description(), kLanding);
  EXPECT_EQ(delegate->events(), (std::vector{Event::received(*banner), Event::clicked(*banner),
                                             Event::received(*banner)}));
  EXPECT_EQ(banner->txId(), "sandbox-ad-2") << "the fresh ad, loaded behind the browser";
  EXPECT_EQ(adRequests("unit-1"), 2u);
}

TEST_F(BannerClickTest, ClickEffectsComeInOrder) {
  std::vector<std::string> moments;
  std::vector<NavigationActionPolicy> decisions;
  // decidePolicyFor is called directly so the callback can see whether the browser was already
  // presented when the decision came.
  banner->decidePolicyFor(*banner->webView(), platform::NavigationAction{NavigationType::linkActivated, {url(kLanding)}},
                          [&](NavigationActionPolicy policy) {
                            decisions.push_back(policy);
                            moments.push_back(presented() ? "decided after opening" : "decided before opening");
                          });
  // The handler is installed after the call and still catches the clicked event, because the
  // delegate hears of it on a later turn.
  delegate->onEvent = [&](const Event& event) {
    if (event.kind == Event::Kind::clicked) {
      moments.push_back(presented() ? "told after opening" : "told before opening");
    }
  };
  EXPECT_EQ(decisions, std::vector{NavigationActionPolicy::cancel}) << "decided during the callback";
  EXPECT_EQ(delegate->count(), 1u) << "the delegate hears of the click on a later turn";
  // The report has been handed to the service client already: it arrives while the main loop stands still.
  ASSERT_TRUE(sandbox.waitForRequests(Operation::metric, 1, kPatience));
  EXPECT_EQ(metrics("AD_CLICK"), std::vector<std::string>{kFirstClick});

  ASSERT_TRUE(waitForEvents(2));
  // The decision precedes the presentation, and the delegate is told only after the browser is on
  // screen.
  EXPECT_EQ(moments, (std::vector<std::string>{"decided before opening", "told after opening"}));
  EXPECT_FALSE(reloaded()) << "the reload waits for the presentation to complete";
  ASSERT_TRUE(pumpUntil([&] { return reloaded(); }));
}

// `name` becomes the instance's test name through the generator below, and PrintTo shows the link
// in failure messages.
struct LinkCase {
  std::string name;
  std::string link;
  bool inProductSheet;
  friend void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.link; }
};

class BannerLinkTest : public BannerClickTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(BannerLinkTest, OpensInTheProductSheetOnlyForAnAllDigitAppStoreIdThenReloads) {
  std::vector<StoreProductViewController::Parameters> loads;
  // The stubbed loader succeeds after a one-second load, so the sheet must stay off screen until
  // advance(1s).
  StoreProductViewController::setProductLoaderForTesting([&](const StoreProductViewController::Parameters& parameters) {
    loads.push_back(parameters);
    // Loading takes a second: the sheet must not come on screen before.
    return StoreProductViewController::LoadOutcome{true, std::nullopt, 1s};
  });
  banner->webView()->activateLink(url(GetParam().link.c_str()));
  ASSERT_TRUE(waitForEvents(2));
  // This runs the queued main-thread work, so the loader call and the presentation happen before
  // the checks.
  drainMain();

  if (GetParam().inProductSheet) {
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0], (StoreProductViewController::Parameters{{"id", "123"}}));
    EXPECT_FALSE(presented()) << "not before the product has loaded";
    advance(1s);
    auto sheet = std::dynamic_pointer_cast<StoreProductViewController>(presented());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->loadedItemIdentifier(), "123");
  } else {
    EXPECT_TRUE(loads.empty());
    auto browser = std::dynamic_pointer_cast<SafariViewController>(presented());
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->url().description(), GetParam().link);
  }
  ASSERT_TRUE(pumpUntil([&] { return reloaded() && delegate->count() == 3; }));
  expectOneClickHandled();
  EXPECT_EQ(adRequests("unit-1"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    ClickedLinks, BannerLinkTest,
    ::testing::Values(LinkCase{"AppStoreId", kAppStoreLink, true},
                      LinkCase{"AppStoreIdWithAQuery", "https://apps.apple.com/app/name/id123?mt=8", false},
                      LinkCase{"AppStoreWithoutId", "https://apps.apple.com/app/name", false},
                      LinkCase{"OtherHost", "https://itunes.apple.com/app/name/id123", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(BannerClickTest, ProductThatDoesNotLoadOpensNothingAndIsNotFollowedByAReload) {
  struct Case {
    std::string name;
    StoreProductViewController::LoadOutcome outcome;
    std::vector<std::string> logged;
  };
  // A load error is logged with its message, while a failed load without an error logs nothing.
  // Neither presents or reloads.
  const Case cases[] = {
      {"failed",
       {false, StoreProductViewController::Error{StoreProductViewController::Error::Kind::failed, 0,
                                                 "The item is not available.", "scripted"}},
       {"Telvo::TelvoBanner cannot open https://apps.apple.com/app/name/id123. The item is not available."}},
      {"not loaded, no error", {false, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int loads = 0;
    StoreProductViewController::setProductLoaderForTesting([&](const auto&) {
      ++loads;
      return c.outcome;
    });
    const auto events = delegate->count();
    const auto clicks = metrics("AD_CLICK").size();
    banner->webView()->activateLink(url(kAppStoreLink));
    ASSERT_TRUE(waitForEvents(events + 1));
    ASSERT_TRUE(waitForMetrics("AD_CLICK", clicks + 1));
    settle();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(logLines("Telvo::TelvoBanner "), c.logged);
    EXPECT_FALSE(presented());
    EXPECT_EQ(adRequests("unit-1"), 1u) << "no reload";
    EXPECT_EQ(metrics("AD_CLICK").size(), clicks + 1);
    EXPECT_EQ(delegate->events().back(), Event::clicked(*banner));
    // The log is cleared so the next case compares only its own lines. The banner is reused, so
    // counts stay relative.
    log.clear();
  }
}

TEST_F(BannerClickTest, WithoutAViewControllerAClickIsReportedButOpensNothing) {
  // The banner moves straight into a window that has no view controller.
  auto window = platform::Window::create({0, 0, 390, 844});
  window->makeKeyAndVisible();
  window->addSubview(banner);
  for (const char* link : {kLanding, kAppStoreLink}) {
    SCOPED_TRACE(link);
    expectOneMoreClick([&] { banner->webView()->activateLink(url(link)); });
  }
  EXPECT_FALSE(presented());
  EXPECT_EQ(adRequests("unit-1"), 1u) << "no reload";
}

TEST_F(BannerClickTest, LinkOfAnotherSchemeIsReportedButOpensNothing) {
  // The in-app browser takes web addresses only; such a link is still a click of the ad.
  for (const char* link : {"mailto:sales@telvo.example", "tel:+15551234567", "myapp://offer/7"}) {
    SCOPED_TRACE(link);
    expectOneMoreClick([&] {
      EXPECT_EQ(decide(NavigationType::linkActivated, url(link)), std::vector{NavigationActionPolicy::cancel});
    });
    EXPECT_FALSE(presented());
  }
  EXPECT_EQ(adRequests("unit-1"), 1u) << "no reload";
}

TEST_F(BannerClickTest, NewWindowOfTypeOtherIsAClickAndOpensNoWindow) {
  // requestNewWindow returns false, so no window is made. A request of type other with an address
  // still counts as a click and opens the browser.
  EXPECT_FALSE(banner->webView()->requestNewWindow(url(kLanding), NavigationType::other));
  ASSERT_TRUE(pumpUntil([&] { return reloaded() && delegate->count() == 3; }));
  expectOneClickHandled();
  EXPECT_TRUE(std::dynamic_pointer_cast<SafariViewController>(presented()));
}

TEST_F(BannerClickTest, OtherNewWindowRequestsAreIgnored) {
  // Requests of any other type, or of type other without an address, are refused with no click.
  const std::pair<NavigationType, std::optional<Url>> requests[] = {
      {NavigationType::linkActivated, url(kLanding)}, {NavigationType::formSubmitted, url(kLanding)},
      {NavigationType::backForward, url(kLanding)},   {NavigationType::reload, url(kLanding)},
      {NavigationType::formResubmitted, url(kLanding)}, {NavigationType::other, std::nullopt},
  };
  for (const auto& [type, link] : requests) {
    EXPECT_FALSE(banner->webView()->requestNewWindow(link, type)) << static_cast<int>(type);
  }
  settle();
  EXPECT_TRUE(metrics("AD_CLICK").empty());
  EXPECT_EQ(delegate->count(), 1u) << "only the ad received";
  EXPECT_FALSE(presented());
}

TEST_F(BannerClickTest, NavigationsOtherThanALinkTapAreAllowed) {
  const std::pair<NavigationType, std::optional<Url>> navigations[] = {
      {NavigationType::other, url("about:blank")},        // the page of the creative loading
      {NavigationType::other, url(kLanding)},             // a script moving the page
      {NavigationType::formSubmitted, url(kLanding)},     {NavigationType::reload, url("about:blank")},
      {NavigationType::backForward, url(kLanding)},       {NavigationType::formResubmitted, url(kLanding)},
      {NavigationType::linkActivated, std::nullopt},      // a tap on a link without an address
  };
  for (const auto& [type, link] : navigations) {
    EXPECT_EQ(decide(type, link), std::vector{NavigationActionPolicy::allow}) << static_cast<int>(type);
  }
  settle();
  EXPECT_TRUE(metrics("AD_CLICK").empty());
  EXPECT_EQ(delegate->count(), 1u) << "only the ad received";
  EXPECT_FALSE(presented());
}

TEST_F(BannerClickTest, TwoQuickTapsAreTwoClicks) {
  // Both taps come before the reload, so both reports name the first ad. The browser stays on the
  // first link because the second presentation cannot cover it.
  banner->webView()->activateLink(url(kLanding));
  banner->webView()->activateLink(url("https://telvo.example/other"));
  ASSERT_TRUE(waitForMetrics("AD_CLICK", 2));
  ASSERT_TRUE(waitForEvents(3));
  settle();
  EXPECT_EQ(metrics("AD_CLICK"), (std::vector<std::string>{kFirstClick, kFirstClick}));
  const auto events = delegate->events();
  // Only the first three events are compared, since a reload may add more.
  EXPECT_EQ(std::vector(events.begin(), events.begin() + 3),
            (std::vector{Event::received(*banner), Event::clicked(*banner), Event::clicked(*banner)}));
  auto browser = std::dynamic_pointer_cast<SafariViewController>(presented());
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->url().description(), kLanding) << "the second browser cannot cover the first";
}

}  // namespace
}  // namespace telvo
