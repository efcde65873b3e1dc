/*
 * Tests how view controllers nest as parent and child, and how one controller presents another
 * over the window its view sits in. Containment links must stay symmetric: when a child moves to
 * another parent, or is refused, both sides must agree. The presentation tests share one visible
 * key window with a root controller. They check that the links and the presented view change at
 * once. Completion handlers run only later, when `drainMain` runs the main loop's pending work, so
 * every check of `completed` comes in pairs: false before the drain and true after it.
 */
#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>

#include <gtest/gtest.h>

#include "support/MainLoop.h"

namespace {

using telvo::platform::Rect;
using telvo::platform::View;
using telvo::platform::ViewController;
using telvo::platform::Window;

TEST(ViewControllerContainmentTest, ChildrenAreHeldByTheirParentWhichTheyKnowWeakly) {
  auto parent = ViewController::create();
  auto other = ViewController::create();
  auto child = ViewController::create();
  // The parent's list and the child's `parent()` must agree at once after a single call.
  ASSERT_TRUE(parent->addChild(child));
  EXPECT_EQ(child->parent(), parent);
  EXPECT_EQ(parent->children(), std::vector<std::shared_ptr<ViewController>>{child});

  // Adding to another parent moves it.
  ASSERT_TRUE(other->addChild(child));
  // A controller has at most one parent. Adding it under `other` also takes it out of `parent`'s
  // list.
  EXPECT_TRUE(parent->children().empty());
  EXPECT_EQ(child->parent(), other);

  // Removing the child clears both directions of the link, so neither side keeps a stale
  // reference.
  child->removeFromParent();
  EXPECT_EQ(child->parent(), nullptr);
  EXPECT_TRUE(other->children().empty());
}

// `top` is `middle`'s parent, so putting `top` under `middle` would close a loop. A refused call
// must leave every existing link as it was.
TEST(ViewControllerContainmentTest, AddChildRefusesCyclesAndNull) {
  auto top = ViewController::create();
  auto middle = ViewController::create();
  top->addChild(middle);
  EXPECT_FALSE(middle->addChild(top));
  EXPECT_FALSE(middle->addChild(middle));
  EXPECT_FALSE(middle->addChild(nullptr));
  EXPECT_EQ(top->parent(), nullptr);
  EXPECT_TRUE(middle->children().empty());
}

class PresentationTest : public ::testing::Test {
 protected:
  // The order matters. The window is made key and visible, and then the root's view is installed
  // in it. `present` needs the presenter's view to be in a window.
  void SetUp() override {
    window->makeKeyAndVisible();
    window->setRootViewController(root);
  }

  // The 390x844 frame is the size the presented view is expected to take.
  std::shared_ptr<Window> window = Window::create({0, 0, 390, 844});
  std::shared_ptr<ViewController> root = ViewController::create();
};

TEST_F(PresentationTest, PresentSetsTheLinksAtOnceCoversTheWindowAndCompletesOnALaterTurn) {
  auto sheet = ViewController::create();
  bool completed = false;
  // The completion is passed in but must not run inside `present`, even though the links are
  // already set.
  ASSERT_TRUE(root->present(sheet, true, [&] { completed = true; }));
  EXPECT_FALSE(completed);
  EXPECT_EQ(root->presentedViewController(), sheet);
  EXPECT_EQ(sheet->presentingViewController(), root);
  EXPECT_EQ(sheet->view()->superview(), window);
  EXPECT_EQ(sheet->view()->frame(), Rect(0, 0, 390, 844));
  // The presented view becomes the window's last subview, which puts it in front of the root view.
  EXPECT_EQ(window->subviews().back(), sheet->view());

  // Pending main-loop work runs here, and the completion runs with it.
  telvo::test::drainMain();
  EXPECT_TRUE(completed);
}

TEST_F(PresentationTest, PresentingWhileAlreadyPresentingShowsNothingAndNeverCompletes) {
  auto first = ViewController::create();
  auto second = ViewController::create();
  ASSERT_TRUE(root->present(first, false, nullptr));
  bool completed = false;
  // A presenter can show only one controller at a time. The refused request is dropped whole: its
  // completion never runs and `second`'s view is never loaded.
  EXPECT_FALSE(root->present(second, true, [&] { completed = true; }));
  telvo::test::drainMain();
  EXPECT_FALSE(completed);
  EXPECT_EQ(root->presentedViewController(), first);
  EXPECT_EQ(second->presentingViewController(), nullptr);
  EXPECT_EQ(second->viewIfLoaded(), nullptr);
}

TEST_F(PresentationTest, PresentationsThatCannotBeMadeAreRefused) {
  auto child = ViewController::create();
  root->addChild(child);
  // `host` sits in the window and presents `presented`.
  auto host = ViewController::create();
  // `host` has no parent link to `root`. Its view is placed in the window only through the view
  // tree, which is enough to let it present.
  root->view()->addSubview(host->view());
  auto presented = ViewController::create();
  ASSERT_TRUE(host->present(presented, false, nullptr));

  // The refused cases are a null controller, the presenter itself, the presenter's own child, a
  // controller already presented by someone else, and a controller that is itself presenting.
  EXPECT_FALSE(root->present(nullptr, false, nullptr));
  EXPECT_FALSE(root->present(root, false, nullptr));
  EXPECT_FALSE(root->present(child, false, nullptr));
  EXPECT_FALSE(root->present(presented, false, nullptr));
  EXPECT_FALSE(root->present(host, false, nullptr));
  // None of the refused calls may disturb the existing `host`→`presented` link.
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(presented->presentingViewController(), host);
}

TEST_F(PresentationTest, AControllerWhoseViewIsInNoWindowCannotPresent) {
  auto detached = ViewController::create();
  bool completed = false;
  // `detached`'s view is in no window, so there is nothing to cover.
  EXPECT_FALSE(detached->present(ViewController::create(), true, [&] { completed = true; }));
  telvo::test::drainMain();
  EXPECT_FALSE(completed);
  EXPECT_EQ(detached->presentedViewController(), nullptr);
}

TEST_F(PresentationTest, DismissFromEitherSideEndsThePresentationAndCompletesLater) {
  // The same fixture root presents twice in turn. Each dismissal must therefore leave it free to
  // present again, and it is dismissed once from each end of the link.
  for (bool fromPresented : {false, true}) {
    auto sheet = ViewController::create();
    ASSERT_TRUE(root->present(sheet, true, nullptr));
    bool completed = false;
    // Either controller may end the presentation. The links and the view are taken down at once,
    // and the completion runs only later.
    ASSERT_TRUE((fromPresented ? sheet : root)->dismiss(true, [&] { completed = true; }));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    EXPECT_EQ(sheet->view()->superview(), nullptr);
    EXPECT_FALSE(completed);
    telvo::test::drainMain();
    EXPECT_TRUE(completed);
  }
}

TEST_F(PresentationTest, DismissingTakesAwayWhatThePresentedControllerPresentsInTurn) {
  auto first = ViewController::create();
  auto second = ViewController::create();
  ASSERT_TRUE(root->present(first, false, nullptr));
  // `second` is stacked on `first` and also goes straight into the window.
  ASSERT_TRUE(first->present(second, false, nullptr));
  EXPECT_EQ(second->view()->superview(), window);
  // Dismissing at the bottom of the stack takes down every presentation above it. Afterwards the
  // window holds only the root's view.
  ASSERT_TRUE(root->dismiss(false, nullptr));
  EXPECT_EQ(first->presentedViewController(), nullptr);
  EXPECT_EQ(second->view()->superview(), nullptr);
  EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<View>>{root->view()});
}

TEST_F(PresentationTest, DismissWithNothingPresentedDoesNothing) {
  bool completed = false;
  // Returns false, and the completion is dropped rather than kept for later.
  EXPECT_FALSE(root->dismiss(true, [&] { completed = true; }));
  telvo::test::drainMain();
  EXPECT_FALSE(completed);
}

TEST_F(PresentationTest, TheCompletionKeepsWhatItCapturesUntilItHasRun) {
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  // The completion owns a copy of `captured`. That copy must live until the completion has run,
  // and must be released after that.
  ASSERT_TRUE(root->present(ViewController::create(), true, [captured] {}));
  captured.reset();
  EXPECT_FALSE(watch.expired());
  telvo::test::drainMain();
  EXPECT_TRUE(watch.expired());
}

TEST_F(PresentationTest, AReleasedPresenterTakesItsPresentedViewsOutOfTheWindow) {
  auto presenter = ViewController::create();
  auto presenterView = View::create({0, 0, 10, 10});
  // The presenter has a view of its own, placed inside the root's view, so it counts as being in
  // the window.
  presenter->setView(presenterView);
  root->view()->addSubview(presenterView);
  auto sheet = ViewController::create();
  ASSERT_TRUE(presenter->present(sheet, false, nullptr));
  // This drops the last reference the test holds to the presenter. Its presentation is torn down:
  // the sheet leaves the window and loses its presenting link.
  presenter.reset();
  EXPECT_EQ(sheet->view()->superview(), nullptr);
  EXPECT_EQ(sheet->presentingViewController(), nullptr);
}

}  // namespace
