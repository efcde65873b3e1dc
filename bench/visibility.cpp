// The cost of one visibility test, run four times a second on the main thread while a banner waits to be seen.

#include <TelvoAds/banner/VisibilityTracker.h>
#include <TelvoAds/platform/browser/SafariViewController.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>

#include <benchmark/benchmark.h>

namespace {

using telvo::VisibilityTracker;
using telvo::platform::Rect;
using telvo::platform::View;
using telvo::platform::ViewController;
using telvo::platform::Window;

// A phone window whose root controller holds a child controller, with the banner `depth` views below the window:
// nested, scrolled containers all the way down.
struct DeepScene {
  explicit DeepScene(int depth) {
    window->setSafeAreaInsets({.top = 47, .left = 0, .bottom = 34, .right = 0});
    window->makeKeyAndVisible();
    window->setRootViewController(root);
    root->addChild(child);
    root->view()->addSubview(child->view());
    child->view()->setFrame({0, 0, 390, 844});
    std::shared_ptr<View> parent = child->view();
    // The root view and the child's view count as two of the levels.
    for (int level = 2; level < depth; ++level) {
      auto container = View::create({1, 2, 388, 840});
      container->setBounds({0, 1, 388, 840});
      parent->addSubview(container);
      parent = container;
    }
    banner = View::create({10, 500, 320, 50});
    parent->addSubview(banner);
  }

  std::shared_ptr<Window> window = Window::create({0, 0, 390, 844});
  std::shared_ptr<ViewController> root = ViewController::create();
  std::shared_ptr<ViewController> child = ViewController::create();
  std::shared_ptr<View> banner;
};

void BM_IsViewVisible(benchmark::State& state) {
  DeepScene scene(static_cast<int>(state.range(0)));
  if (!VisibilityTracker::isViewVisible(*scene.banner)) state.SkipWithError("the banner should be visible");
  for (auto _ : state) benchmark::DoNotOptimize(VisibilityTracker::isViewVisible(*scene.banner));
}
BENCHMARK(BM_IsViewVisible)->Arg(20)->Arg(5);

void BM_IsViewVisibleUnderABrowser(benchmark::State& state) {
  DeepScene scene(20);
  scene.root->present(telvo::platform::SafariViewController::create(
                                telvo::platform::Url::parse("https://advertiser.example/").value()), false, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(VisibilityTracker::isViewVisible(*scene.banner));
}
BENCHMARK(BM_IsViewVisibleUnderABrowser);

}  // namespace

BENCHMARK_MAIN();
