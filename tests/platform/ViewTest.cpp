/*
 * Tests the view tree, view geometry and the responder chain. Tree tests check that subviews are
 * owned by their superview and know it back, that re-adding moves a view, that cycles are refused,
 * and which window a view reports. Geometry tests pin down the rules that link frame and bounds,
 * conversion between coordinate spaces, the safe area taken from the window's insets, and
 * autoresizing on a superview's size change. Most geometry tests walk a table of cases, naming
 * each one in the failure message. The responder-chain tests check that a controller's root view
 * leads to the controller and the controller leads to the view's superview.
 */
#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using telvo::platform::AutoresizingMask;
using telvo::platform::EdgeInsets;
using telvo::platform::Rect;
using telvo::platform::View;
using telvo::platform::ViewController;
using telvo::platform::Window;

TEST(ViewHierarchyTest, AddSubviewHoldsTheSubviewAndTheSubviewKnowsItsSuperviewWeakly) {
  auto parent = View::create({0, 0, 100, 100});
  std::weak_ptr<View> child;
  {
    auto view = View::create({0, 0, 10, 10});
    child = view;
    ASSERT_TRUE(parent->addSubview(view));
    EXPECT_EQ(view->superview(), parent);
  }
  ASSERT_FALSE(child.expired());
  EXPECT_EQ(parent->subviews().size(), 1u);

  auto kept = child.lock();
  // Removal drops the superview's reference. `kept` is the only thing still holding the view.
  kept->removeFromSuperview();
  EXPECT_TRUE(parent->subviews().empty());
  EXPECT_EQ(kept->superview(), nullptr);
  // The second call has no superview to leave and must be harmless.
  kept->removeFromSuperview();  // without a superview: nothing
}

TEST(ViewHierarchyTest, AddingASubviewTakesItFromItsPreviousSuperviewAndReaddingBringsItToTheFront) {
  auto first = View::create();
  auto second = View::create();
  auto a = View::create();
  auto b = View::create();
  first->addSubview(a);
  first->addSubview(b);
  // Adding `a` to `second` takes it out of `first`, leaving only `b` there.
  second->addSubview(a);
  EXPECT_EQ(first->subviews(), std::vector<std::shared_ptr<View>>{b});
  EXPECT_EQ(a->superview(), second);

  second->addSubview(b);
  // Re-adding `a` to the superview it is already in moves it to the end of the list, which is the
  // front. The order becomes {b, a}.
  second->addSubview(a);
  EXPECT_EQ(second->subviews(), (std::vector<std::shared_ptr<View>>{b, a}));
}

TEST(ViewHierarchyTest, AddSubviewRefusesCyclesAndNull) {
  auto top = View::create();
  auto middle = View::create();
  auto bottom = View::create();
  top->addSubview(middle);
  middle->addSubview(bottom);
  // `bottom` is below `top`, so adding `top` under `bottom` would make a cycle. Adding `bottom`
  // under itself is refused too.
  EXPECT_FALSE(bottom->addSubview(top));
  EXPECT_FALSE(bottom->addSubview(bottom));
  EXPECT_FALSE(bottom->addSubview(nullptr));
  EXPECT_TRUE(bottom->subviews().empty());
  EXPECT_EQ(top->superview(), nullptr);
  // `isDescendant` is true only from the lower view looking up.
  EXPECT_TRUE(bottom->isDescendant(*top));
  EXPECT_FALSE(top->isDescendant(*bottom));
}

TEST(ViewHierarchyTest, WindowIsTheNearestWindowAncestorAndGoesWhenTheChainBreaks) {
  auto window = Window::create({0, 0, 320, 480});
  window->setSafeAreaInsets({.top = 20, .left = 0, .bottom = 0, .right = 0});
  // A window reports itself as its own window.
  EXPECT_EQ(window->window(), window);
  auto container = View::create();
  auto leaf = View::create();
  window->addSubview(container);
  container->addSubview(leaf);
  EXPECT_EQ(leaf->window(), window);

  // Cutting the chain anywhere above the leaf makes the leaf lose its window, and re-attaching the
  // chain restores it.
  container->removeFromSuperview();
  EXPECT_EQ(leaf->window(), nullptr);
  window->addSubview(container);
  EXPECT_EQ(leaf->window(), window);
  // The leaf's size is zero, so it covers none of the 20-point top inset.
  EXPECT_EQ(leaf->safeAreaInsets().top, 0) << "zero-sized";
  leaf->setFrame({0, 0, 320, 100});
  // The leaf is now 100 points tall and reaches into the window's 20-point top inset, so it gets
  // the full 20.
  EXPECT_EQ(leaf->safeAreaInsets().top, 20);

  // Releasing an ancestor cuts the chain: the leaf, still held here, loses its superview and the window's insets.
  container.reset();
  window.reset();
  EXPECT_EQ(leaf->superview(), nullptr);
  EXPECT_EQ(leaf->window(), nullptr);
  EXPECT_EQ(leaf->safeAreaInsets(), EdgeInsets{});
}

TEST(ViewHierarchyTest, WindowsStartHiddenAndMakeKeyAndVisibleShowsThem) {
  auto window = Window::create({0, 0, 320, 480});
  EXPECT_TRUE(window->isHidden());
  window->makeKeyAndVisible();
  EXPECT_FALSE(window->isHidden());
  EXPECT_TRUE(window->isKeyWindow());
  // Only one window can be key at a time. Making `other` key takes the key state away from
  // `window`.
  EXPECT_EQ(Window::keyWindow(), window);
  auto other = Window::create();
  other->makeKeyAndVisible();
  EXPECT_FALSE(window->isKeyWindow());
}

TEST(ViewGeometryTest, BoundsFollowTheFrameSizeAndKeepTheirScrollOrigin) {
  auto view = View::create({10, 20, 100, 50});
  // The bounds start at origin (0, 0) with the frame's size.
  EXPECT_EQ(view->bounds(), Rect(0, 0, 100, 50));
  // Moving only the bounds origin scrolls the content and leaves the frame untouched.
  view->setBounds({0, 30, 100, 50});
  EXPECT_EQ(view->frame(), Rect(10, 20, 100, 50));
  view->setFrame({0, 0, 200, 60});
  // A new frame size passes into the bounds, and the bounds keep their (0, 30) scroll origin.
  EXPECT_EQ(view->bounds(), Rect(0, 30, 200, 60));
  // A new bounds size resizes the frame about its centre.
  view->setBounds({0, 0, 100, 40});
  // The old frame's centre was (100, 30). A 100x40 size about that centre gives an origin of
  // (100-50, 30-20) = (50, 10).
  EXPECT_EQ(view->frame(), Rect(50, 10, 100, 40));
}

// Going up one level adds the view's frame origin and subtracts its bounds origin. For `leaf` to
// the window that is (0,0)+(5,100)-(0,0) = (5,100), then +(10,20)-(0,50) = (15,70).
TEST(ViewGeometryTest, ConvertMovesByFrameOriginLessBoundsOriginAlongTheChain) {
  auto window = Window::create({0, 0, 400, 800});
  auto scroller = View::create({10, 20, 300, 400});
  scroller->setBounds({0, 50, 300, 400});  // scrolled down by 50
  auto leaf = View::create({5, 100, 100, 50});
  window->addSubview(scroller);
  scroller->addSubview(leaf);
  // `elsewhere` is in a separate tree with no superview. Its own frame origin (1000, 0) is what
  // the cross-tree case subtracts.
  auto elsewhere = View::create({1000, 0, 100, 100});

  struct Case {
    std::string name;
    const View* from;
    const View* to;
    Rect rect;
    Rect expected;
  };
  const Rect r{0, 0, 10, 10};
  // Across trees, the rect is first taken to `window`'s top space at (15, 70). It then enters
  // `elsewhere` through that view's frame: 15-1000 = -985.
  const Case cases[] = {
      {"leaf to superview", leaf.get(), scroller.get(), r, {5, 100, 10, 10}},
      {"leaf to window", leaf.get(), window.get(), r, {15, 70, 10, 10}},
      {"leaf to null means its window", leaf.get(), nullptr, r, {15, 70, 10, 10}},
      {"window to leaf", window.get(), leaf.get(), {15, 70, 10, 10}, r},
      {"scroller to leaf", scroller.get(), leaf.get(), {5, 100, 1, 1}, {0, 0, 1, 1}},
      {"to itself", leaf.get(), leaf.get(), r, r},
      {"across trees through the tops' frames", leaf.get(), elsewhere.get(), r, {-985, 70, 10, 10}},
      {"null stays null", leaf.get(), window.get(), Rect::null(), Rect::null()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from->convert(c.rect, c.to), c.expected) << c.name;
  }
}

TEST(ViewGeometryTest, ConvertToNullWithoutAWindowUsesTheTopmostAncestor) {
  auto top = View::create({100, 100, 300, 300});
  auto leaf = View::create({5, 6, 10, 10});
  top->addSubview(leaf);
  // Without a window, the target is the topmost ancestor's own space, so `top`'s frame origin
  // (100, 100) is not added.
  EXPECT_EQ(leaf->convert({0, 0, 1, 1}, nullptr), Rect(5, 6, 1, 1));
  EXPECT_EQ(top->convert({0, 0, 1, 1}, nullptr), Rect(0, 0, 1, 1));
}

TEST(ViewGeometryTest, SafeAreaComesFromTheWindowInsetsMetWithTheViewsPlaceInTheWindow) {
  auto window = Window::create({0, 0, 400, 800});
  // The window is 400x800, so its safe rectangle spans x 0..390 and y 40..770. Each view's insets
  // are the parts of its own rectangle that fall outside that safe rectangle, edge by edge.
  window->setSafeAreaInsets({.top = 40, .left = 0, .bottom = 30, .right = 10});

  struct Case {
    std::string name;
    std::function<std::shared_ptr<View>()> build;
    EdgeInsets insets;
    Rect layoutFrame;
  };
  // Each case builds its view only when `build()` is called inside the loop. This lambda copies
  // `frame` but refers to `window`, so every view lands in the same window.
  const auto inWindow = [&](Rect frame) {
    return [&window, frame] {
      auto view = View::create(frame);
      window->addSubview(view);
      return view;
    };
  };
  // Straddling the top edge: the view spans y 30..130, so top = 40-30 = 10. Its right edge at 400
  // passes 390 by 10, giving the layout frame {0, 10, 390, 90}. A view wholly in the inset is held
  // to its own 20-point height, leaving a layout height of 0.
  const Case cases[] = {
      {"the window itself", [&] { return std::static_pointer_cast<View>(window); }, {40, 0, 30, 10},
       {0, 40, 390, 730}},
      {"covering the window", inWindow({0, 0, 400, 800}), {40, 0, 30, 10}, {0, 40, 390, 730}},
      {"wholly inside the safe area", inWindow({50, 100, 100, 100}), {}, {0, 0, 100, 100}},
      {"straddling the top edge", inWindow({0, 30, 400, 100}), {10, 0, 0, 10}, {0, 10, 390, 90}},
      {"wholly in the top inset", inWindow({0, 0, 400, 20}), {20, 0, 0, 10}, {0, 20, 390, 0}},
      {"beyond the right edge", inWindow({380, 100, 50, 50}), {0, 0, 0, 40}, {0, 0, 10, 50}},
      {"inside a scrolled superview",
       [&] {
         // The bounds are scrolled by 100, so a subview at y 100 sits at window y 0..100. It gets
         // the full 40 top inset but no bottom inset.
         auto scroller = View::create({0, 0, 400, 800});
         scroller->setBounds({0, 100, 400, 800});
         window->addSubview(scroller);
         auto view = View::create({0, 100, 400, 100});
         scroller->addSubview(view);
         return view;
       },
       {40, 0, 0, 10},
       {0, 40, 390, 60}},
      {"with a scrolled bounds of its own",
       [&] {
         // The insets are still 40 at the top. The layout frame is given in the view's own bounds
         // space, so its origin is shifted by the bounds origin (20, 20), giving {20, 60, 100,
         // 60}.
         auto view = inWindow({0, 0, 100, 100})();
         view->setBounds({20, 20, 100, 100});
         return view;
       },
       {40, 0, 0, 0},
       {20, 60, 100, 60}},
      {"in no window", [] { return View::create({0, 0, 400, 800}); }, {}, {0, 0, 400, 800}},
  };
  for (const auto& c : cases) {
    auto view = c.build();
    // Each insets value and each layout frame is checked against the case's expected numbers.
    EXPECT_EQ(view->safeAreaInsets(), c.insets) << c.name;
    EXPECT_EQ(view->safeAreaLayoutFrame(), c.layoutFrame) << c.name;
  }
}

// The superview grows by 100 in width and 50 in height. Flexible parts share each change in
// proportion to their current sizes. With left margin 10 and right margin 40, the left margin gets
// 100×10/50 = 20, so x becomes 30. Adding width 50 to those gives a total of 100, so x gains 10
// and the width gains 50. Fixed parts keep their size.
TEST(ViewGeometryTest, AutoresizingMasksShareASuperviewsSizeChange) {
  using enum AutoresizingMask;
  struct Case {
    std::string name;
    AutoresizingMask mask;
    Rect expected;
  };
  // The superview grows from 100x100 to 200x150; the subview starts at (10, 10, 50, 50).
  const Case cases[] = {
      {"none", none, {10, 10, 50, 50}},
      {"flexible width", flexibleWidth, {10, 10, 150, 50}},
      {"flexible width and height", flexibleWidth | flexibleHeight, {10, 10, 150, 100}},
      {"flexible left margin", flexibleLeftMargin, {110, 10, 50, 50}},
      {"flexible bottom margin", flexibleBottomMargin, {10, 10, 50, 50}},
      {"flexible side margins, in proportion", flexibleLeftMargin | flexibleRightMargin, {30, 10, 50, 50}},
      {"everything horizontal, in proportion", flexibleLeftMargin | flexibleWidth | flexibleRightMargin,
       {20, 10, 100, 50}},
      {"flexible top and bottom margins, in proportion", flexibleTopMargin | flexibleBottomMargin,
       {10, 20, 50, 50}},
  };
  for (const auto& c : cases) {
    auto superview = View::create({0, 0, 100, 100});
    auto view = View::create({10, 10, 50, 50});
    view->setAutoresizingMask(c.mask);
    // The mask is set before the view is added. Only the later `setFrame` on the superview
    // triggers resizing.
    superview->addSubview(view);
    superview->setFrame({0, 0, 200, 150});
    EXPECT_EQ(view->frame(), c.expected) << c.name;
  }
}

// Every size here starts at zero, so nothing exists to share the change in proportion. The test
// expects the flexible dimensions to take the whole change instead.
TEST(ViewGeometryTest, AZeroSizedFlexibleSubviewFillsItsSuperviewAsItGrowsAndItsOwnSubviewsFollow) {
  auto banner = View::create();
  auto content = View::create(banner->bounds());
  content->setAutoresizingMask(AutoresizingMask::flexibleWidth | AutoresizingMask::flexibleHeight);
  auto inner = View::create();
  inner->setAutoresizingMask(AutoresizingMask::flexibleWidth);
  content->addSubview(inner);
  banner->addSubview(content);

  banner->setFrame({0, 700, 320, 50});
  // `content` grows from 0x0 to the banner's 320x50. Its frame change then resizes `inner` in
  // turn, whose width alone is flexible, giving 320x0.
  EXPECT_EQ(content->frame(), Rect(0, 0, 320, 50));
  EXPECT_EQ(inner->frame(), Rect(0, 0, 320, 0));
  // Shrinking the width by 20 while the height grows by 50 is also taken whole by the flexible
  // dimensions.
  banner->setFrame({0, 0, 300, 100});  // shrinking as well as growing
  EXPECT_EQ(content->frame(), Rect(0, 0, 300, 100));
}

TEST(ViewGeometryTest, NoAutoresizingWhenTheSuperviewSaysSo) {
  auto superview = View::create({0, 0, 100, 100});
  // With this flag off, a size change leaves every subview's frame alone, whatever their masks.
  superview->setAutoresizesSubviews(false);
  auto view = View::create({0, 0, 100, 100});
  view->setAutoresizingMask(AutoresizingMask::flexibleWidth);
  superview->addSubview(view);
  superview->setFrame({0, 0, 300, 100});
  EXPECT_EQ(view->frame(), Rect(0, 0, 100, 100));
}

TEST(ResponderChainTest, AControllersRootViewLeadsToTheControllerAndTheControllerToTheViewsSuperview) {
  auto window = Window::create({0, 0, 320, 480});
  auto controller = ViewController::create();
  // Installing the controller puts its view into the window, sized to the window's bounds.
  window->setRootViewController(controller);
  auto root = controller->view();
  auto leaf = View::create();
  root->addSubview(leaf);

  EXPECT_EQ(root->superview(), window);
  EXPECT_EQ(root->frame(), window->bounds());
  // The chain runs from leaf to root view to controller to window, and ends at null above the
  // window.
  EXPECT_EQ(leaf->next(), root);
  EXPECT_EQ(root->next(), controller);
  EXPECT_EQ(controller->next(), window);
  EXPECT_EQ(window->next(), nullptr);
}

TEST(ResponderChainTest, AViewThatIsNoLongerAControllersRootViewLeadsToItsSuperview) {
  auto holder = View::create();
  auto controller = ViewController::create();
  auto first = View::create();
  holder->addSubview(first);
  controller->setView(first);
  EXPECT_EQ(first->next(), controller);

  // Once `first` is no longer the controller's view, its next responder falls back to its
  // superview `holder`.
  controller->setView(View::create());
  EXPECT_EQ(first->next(), holder);

  // Taken over by another controller: the first one lets go of it.
  auto other = ViewController::create();
  auto shared = controller->view();
  // A view can belong to only one controller. Giving it to `other` makes `controller` report some
  // other view.
  other->setView(shared);
  EXPECT_EQ(shared->next(), other);
  EXPECT_NE(controller->view(), shared);
}

TEST(ResponderChainTest, TheRootControllerOfAWindowCanBeReplaced) {
  auto window = Window::create({0, 0, 320, 480});
  auto first = ViewController::create();
  auto second = ViewController::create();
  window->setRootViewController(first);
  // Replacing the root controller takes the old root view out of the window, leaving only the new
  // one.
  window->setRootViewController(second);
  EXPECT_EQ(first->view()->superview(), nullptr);
  EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<View>>{second->view()});
  // The root view follows the window's size.
  window->setFrame({0, 0, 640, 480});
  EXPECT_EQ(second->view()->frame(), Rect(0, 0, 640, 480));
}

}  // namespace
