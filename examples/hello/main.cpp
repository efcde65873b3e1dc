#include <TelvoAds/TelvoAds.h>

#include <iostream>

using namespace telvo;

// std::endl flushes each line, so it reaches a file or a pipe at once.
struct Host : TelvoBannerDelegate {
  void onAdReceived(TelvoBanner& banner) override { std::cout << "ad for " << banner.id() << std::endl; }
  void onAdClicked(TelvoBanner&) override { std::cout << "clicked" << std::endl; }
  void onAdFailedToReceive(TelvoBanner&, TelvoErrorCode code) override {
    std::cout << TelvoErrorCodeToString(code) << std::endl;
  }
};

int main() {
  auto window = platform::Window::create({0, 0, 390, 844});
  auto root = platform::ViewController::create();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  Telvo::initialize(false);
  auto banner = TelvoBanner::create("your-unit-id");
  banner->setFrame({0, 0, 390, 50});
  root->view()->addSubview(banner);
  auto host = std::make_shared<Host>();  // the banner holds its delegate weakly
  banner->setDelegate(host);
  banner->load();
  std::cout << "loading " << banner->id() << std::endl;
  platform::RunLoop::main().run();  // runs until the process is stopped
}
