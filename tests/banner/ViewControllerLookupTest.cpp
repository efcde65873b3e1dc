/*
 * Checks parentViewController and rootViewController. The first finds the nearest controller on a
 * view's chain, and the second the top of that controller's containment chain. Presentation is not
 * followed, so a view in a presented controller leads to the presented controller, and a view with
 * no controller above it gets null from both.
 */
#include <TelvoAds/banner/ViewControllerLookup.h>
#include <TelvoAds/platform/ui/Window.h>

#include <gtest/gtest.h>

namespace {

using telvo::parentViewController;
using telvo::rootViewController;
using telvo::platform::View;
using telvo::platform::ViewController;
using telvo::platform::Window;

TEST(ViewControllerLookupTest, AViewInsideAChildOfAParentlessContainerLeadsToTheContainer) {
  auto window = Window::create({0, 0, 390, 844});
  auto navigation = ViewController::create();
  auto page = ViewController::create();
  // navigation contains page and is the window's root, so page is the nearest controller and
  // navigation the top.
  navigation->addChild(page);
  window->setRootViewController(navigation);
  navigation->view()->addSubview(page->view());
  auto row = View::create();
  auto banner = View::create();
  page->view()->addSubview(row);
  row->addSubview(banner);

  EXPECT_EQ(parentViewController(*banner), page);
  EXPECT_EQ(rootViewController(*banner), navigation);
  EXPECT_EQ(parentViewController(*page->view()), page) << "a root view's own controller comes first";
  EXPECT_EQ(rootViewController(*navigation->view()), navigation);
}

TEST(ViewControllerLookupTest, ContainmentIsFollowedThroughEveryLevelButPresentationIsNot) {
  auto window = Window::create({0, 0, 390, 844});
  auto top = ViewController::create();
  auto middle = ViewController::create();
  auto bottom = ViewController::create();
  top->addChild(middle);
  middle->addChild(bottom);
  window->setRootViewController(top);
  auto banner = View::create();
  bottom->view()->addSubview(banner);
  // The controller's view need not sit inside its parent's view: the responder chain finds `bottom` first.
  EXPECT_EQ(rootViewController(*banner), top);

  auto presented = ViewController::create();
  // Presenting does not make top a parent of presented, so the lookup from inSheet stops at
  // presented.
  ASSERT_TRUE(top->present(presented, false, nullptr));
  auto inSheet = View::create();
  presented->view()->addSubview(inSheet);
  EXPECT_EQ(rootViewController(*inSheet), presented);
}

TEST(ViewControllerLookupTest, AViewWithoutAControllerOnItsChainHasNone) {
  auto window = Window::create({0, 0, 390, 844});
  auto container = View::create();
  auto banner = View::create();
  window->addSubview(container);
  container->addSubview(banner);
  // Plain views in a window that has no root controller yield null from both lookups, as does a
  // view in no window.
  EXPECT_EQ(parentViewController(*banner), nullptr);
  EXPECT_EQ(rootViewController(*banner), nullptr);
  EXPECT_EQ(rootViewController(*View::create()), nullptr);
}

}  // namespace
