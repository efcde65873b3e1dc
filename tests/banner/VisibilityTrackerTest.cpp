/*
 * Tests VisibilityTracker in two parts. isViewVisible is a static check: a view counts when, after
 * clipping by each superview's bounds and the window's safe area, some area is left, no hidden
 * view below the top sits on its chain, and no App Store sheet is presented by the root
 * controller. The tracker's polling, after watch, tests the view each quarter second in the main
 * run loop's default mode and tells its delegate once when the view is visible. Lifetimes are
 * checked through weak pointers: a running timer keeps the tracker alive, while stopTracking or a
 * freed view lets it go.
 */
#include <TelvoAds/banner/VisibilityTracker.h>
#include <TelvoAds/platform/browser/SafariViewController.h>
#include <TelvoAds/platform/browser/StoreProductViewController.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/MainLoop.h"

namespace {

using namespace std::chrono_literals;
using telvo::VisibilityTracker;
using telvo::VisibilityTrackerDelegate;
using telvo::platform::Rect;
using telvo::platform::RunLoop;
using telvo::platform::SafariViewController;
using telvo::platform::StoreProductViewController;
using telvo::platform::View;
using telvo::platform::ViewController;
using telvo::platform::Window;

// Stops the tracker from inside the callback, as the banner does.
class RecordingTrackerDelegate : public VisibilityTrackerDelegate {
 public:
  void didVisible(VisibilityTracker& tracker) override {
    ++calls;
    // Stopping here ends the polling, so a later tick cannot call again.
    tracker.stopTracking();
  }
  int calls = 0;
};

// A phone-sized key window with unsafe edges at the top (47) and bottom (34), a root controller, and a banner
// (320x50) inside a full-size container of the root view: on screen until a case moves it.
struct Scene {
  Scene() {
    window->setSafeAreaInsets({.top = 47, .left = 0, .bottom = 34, .right = 0});
    window->makeKeyAndVisible();
    window->setRootViewController(root);
    root->view()->addSubview(container);
    container->addSubview(banner);
  }

  std::shared_ptr<Window> window = Window::create({0, 0, 390, 844});
  std::shared_ptr<ViewController> root = ViewController::create();
  std::shared_ptr<View> container = View::create({0, 0, 390, 844});
  // The banner spans y 600 to 650, inside the safe area from 47 to 810 (844 − 34).
  std::shared_ptr<View> banner = View::create({35, 600, 320, 50});
};

TEST(IsViewVisibleTest, FollowsTheGeometryOfTheHierarchy) {
  struct Case {
    std::string name;
    std::function<const View&(Scene&)> arrange;  // changes the scene and answers the view to test
    bool visible;
  };
  // The safe area runs from y 47 to 810. A hidden ancestor below the top hides the view, but the
  // topmost view's hidden flag and the view's alpha do not.
  const Case cases[] = {
      {"on screen inside every safe area", [](Scene& s) -> const View& { return *s.banner; }, true},
      {"in no window",
       [](Scene& s) -> const View& {
         s.container->removeFromSuperview();
         return *s.banner;
       },
       false},
      {"without a superview but in a window: the window itself, even hidden",
       [](Scene& s) -> const View& {
         // The view tested is the window itself, which has no superview and counts as visible even
         // when hidden.
         s.window->setHidden(true);
         return *s.window;
       },
       true},
      {"hidden itself",
       [](Scene& s) -> const View& {
         s.banner->setHidden(true);
         return *s.banner;
       },
       false},
      {"an ancestor below the top hidden",
       [](Scene& s) -> const View& {
         s.container->setHidden(true);
         return *s.banner;
       },
       false},
      {"the topmost view hidden",
       [](Scene& s) -> const View& {
         s.window->setHidden(true);
         return *s.banner;
       },
       true},
      {"fully transparent",
       [](Scene& s) -> const View& {
         s.banner->setAlpha(0);
         return *s.banner;
       },
       true},
      {"a strip one point high inside the bottom safe edge",
       [](Scene& s) -> const View& {
         // 809 to 859 overlaps the safe area only from 809 to 810, one point, which is enough.
         s.banner->setFrame({35, 809, 320, 50});
         return *s.banner;
       },
       true},
      {"touching the bottom safe edge only",
       [](Scene& s) -> const View& {
         // Starting at 810, the overlap has zero height, so the view is not visible.
         s.banner->setFrame({35, 810, 320, 50});
         return *s.banner;
       },
       false},
      {"wholly in the top unsafe edge",
       [](Scene& s) -> const View& {
         s.banner->setFrame({35, 0, 320, 40});
         return *s.banner;
       },
       false},
      {"zero width",
       [](Scene& s) -> const View& {
         s.banner->setFrame({35, 600, 0, 50});
         return *s.banner;
       },
       false},
      {"beside the window",
       [](Scene& s) -> const View& {
         s.banner->setFrame({400, 600, 320, 50});
         return *s.banner;
       },
       false},
      {"outside its superview's bounds though inside the window",
       [](Scene& s) -> const View& {
         // The container covers y 100 to 300 in the window, and the banner starts at 300 in the
         // container's space, so it lies wholly outside and is clipped.
         s.container->setFrame({0, 100, 390, 200});
         s.banner->setFrame({35, 300, 320, 50});
         return *s.banner;
       },
       false},
      {"scrolled out of view",
       [](Scene& s) -> const View& {
         // A bounds origin of 700 shifts content up by 700, so the banner at 600 to 650 lands at
         // −100 to −50, above the window.
         s.container->setBounds({0, 700, 390, 844});
         return *s.banner;
       },
       false},
      {"scrolled partly out of the safe area",
       [](Scene& s) -> const View& {
         // An origin of −200 shifts content down, so the banner at 800 to 850 still overlaps the
         // safe area from 800 to 810.
         s.container->setBounds({0, -200, 390, 844});
         return *s.banner;
       },
       true},
      {"in a window whose frame lies away from the origin of its own bounds",
       [](Scene& s) -> const View& {
         // Moving only the window's frame changes the result, so the window's position enters the
         // check, not just its bounds.
         s.window->setFrame({0, 900, 390, 844});
         return *s.banner;
       },
       false},
      {"in a window with no view controller",
       [](Scene& s) -> const View& {
         // Without a root controller the container is put straight into the window, and the
         // geometry alone decides.
         s.window->setRootViewController(nullptr);
         s.window->addSubview(s.container);
         return *s.banner;
       },
       true},
  };
  for (const auto& c : cases) {
    Scene scene;
    const View& view = c.arrange(scene);
    EXPECT_EQ(VisibilityTracker::isViewVisible(view), c.visible) << c.name;
  }
}

TEST(IsViewVisibleTest, AnAppStoreSheetPresentedByTheRootControllerHidesTheViewButABrowserDoesNot) {
  Scene s;
  // A store sheet that the root controller presents hides the banner whatever its geometry.
  ASSERT_TRUE(s.root->present(StoreProductViewController::create(), true, nullptr));
  EXPECT_FALSE(VisibilityTracker::isViewVisible(*s.banner));
  s.root->dismiss(false, nullptr);

  auto browser = SafariViewController::create(telvo::platform::Url::parse("https://advertiser.example/").value());
  ASSERT_TRUE(s.root->present(browser, true, nullptr));
  EXPECT_TRUE(VisibilityTracker::isViewVisible(*s.banner)) << "the geometry alone decides under a browser";

  // Only the controller that the root controller presents itself counts.
  ASSERT_TRUE(browser->present(StoreProductViewController::create(), true, nullptr));
  EXPECT_TRUE(VisibilityTracker::isViewVisible(*s.banner));
}

class VisibilityTrackerTest : public ::testing::Test {
 protected:
  // The delegate is attached before any test calls watch.
  void SetUp() override { tracker->setDelegate(delegate); }
  void TearDown() override {
    // Tests that reset tracker skip the stop.
    if (tracker) tracker->stopTracking();
  }

  telvo::test::ManualClockScope clock;
  RunLoop& loop = RunLoop::main();
  Scene scene;
  std::shared_ptr<View>& banner = scene.banner;
  std::shared_ptr<ViewController>& root = scene.root;
  // Built for the scene's banner before SetUp attaches the delegate.
  std::shared_ptr<VisibilityTracker> tracker = VisibilityTracker::create(banner);
  std::shared_ptr<RecordingTrackerDelegate> delegate = std::make_shared<RecordingTrackerDelegate>();
};

TEST_F(VisibilityTrackerTest, AVisibleViewIsReportedAtTheFirstTickAQuarterSecondAfterWatchAndOnlyOnce) {
  EXPECT_FALSE(tracker->isTracking());
  tracker->watch();
  EXPECT_TRUE(tracker->isTracking());
  // One millisecond short of the first tick.
  loop.runFor(249ms);
  EXPECT_EQ(delegate->calls, 0);
  loop.runFor(1ms);
  EXPECT_EQ(delegate->calls, 1);
  EXPECT_FALSE(tracker->isTracking());
  loop.runFor(5s);
  EXPECT_EQ(delegate->calls, 1);
}

TEST_F(VisibilityTrackerTest, PollingGoesOnWhileTheViewIsNotVisible) {
  banner->setHidden(true);
  tracker->watch();
  loop.runFor(60s);
  EXPECT_EQ(delegate->calls, 0);
  EXPECT_TRUE(tracker->isTracking());
  banner->setHidden(false);
  loop.runFor(250ms);
  EXPECT_EQ(delegate->calls, 1);
}

TEST_F(VisibilityTrackerTest, TicksComeOnlyInTheDefaultRunLoopMode) {
  tracker->watch();
  // Two seconds in the tracking mode fire no tick; 1 ms in the default mode then fires the one
  // that is overdue.
  loop.runFor(2s, RunLoop::kTrackingMode);
  EXPECT_EQ(delegate->calls, 0);
  loop.runFor(1ms);
  EXPECT_EQ(delegate->calls, 1);
}

TEST_F(VisibilityTrackerTest, AnAppStoreSheetHoldsTheReportBackUntilItIsDismissed) {
  ASSERT_TRUE(root->present(StoreProductViewController::create(), true, nullptr));
  // The sheet holds the report back through a full second of polling, and the first tick after
  // dismissal reports.
  tracker->watch();
  loop.runFor(1s);
  EXPECT_EQ(delegate->calls, 0);
  root->dismiss(true, nullptr);
  loop.runFor(250ms);
  EXPECT_EQ(delegate->calls, 1);
}

TEST_F(VisibilityTrackerTest, WithoutADelegateTheTrackerStopsAtTheVisibleTickSilently) {
  // With no delegate, the visible tick still stops tracking, with no one to tell.
  delegate.reset();
  tracker->watch();
  loop.runFor(250ms);
  EXPECT_FALSE(tracker->isTracking());
}

TEST_F(VisibilityTrackerTest, WatchingTwiceRestartsPollingWithOneTimer) {
  tracker->watch();
  loop.runFor(100ms);
  // Watching again replaces the first timer, so the first report comes 250 ms after this second
  // call, not after the first.
  tracker->watch();
  loop.runFor(249ms);
  EXPECT_EQ(delegate->calls, 0) << "the first timer is gone";
  loop.runFor(1ms);
  EXPECT_EQ(delegate->calls, 1);
  loop.runFor(1s);
  EXPECT_EQ(delegate->calls, 1);
  // Nothing holds the tracker any more but its owner.
  std::weak_ptr<VisibilityTracker> watch = tracker;
  tracker.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(VisibilityTrackerTest, StopTrackingEndsPollingAndLetsTheTrackerGo) {
  tracker->stopTracking();  // idle: nothing changes
  EXPECT_FALSE(tracker->isTracking());
  tracker->watch();
  loop.runFor(100ms);
  tracker->stopTracking();
  loop.runFor(1s);
  EXPECT_EQ(delegate->calls, 0);
  std::weak_ptr<VisibilityTracker> watch = tracker;
  tracker.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(VisibilityTrackerTest, APollingTrackerOutlivesItsOwnerUntilTheViewIsVisible) {
  banner->setHidden(true);
  tracker->watch();
  std::weak_ptr<VisibilityTracker> watch = tracker;
  // Only the timer holds the tracker now; it is let go once the visible tick stops it.
  tracker.reset();
  loop.runFor(1s);
  ASSERT_FALSE(watch.expired()) << "the timer holds it";
  banner->setHidden(false);
  loop.runFor(250ms);
  EXPECT_EQ(delegate->calls, 1);
  EXPECT_TRUE(watch.expired());
}

TEST_F(VisibilityTrackerTest, ReleasingTheViewEndsPollingAtTheNextTickWithoutACall) {
  banner->setHidden(true);
  tracker->watch();
  std::weak_ptr<VisibilityTracker> watch = tracker;
  tracker.reset();
  loop.runFor(100ms);
  // With the view freed, the next tick ends polling without calling the delegate, and the tracker
  // is released.
  banner->removeFromSuperview();
  banner.reset();
  loop.runFor(150ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(delegate->calls, 0);
}

}  // namespace
