#include <TelvoAds/telvo_ads.h>

#include <TelvoAds/TelvoAds.h>
#include <TelvoAds/platform/ui/Screen.h>

#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <string>

using namespace telvo;

namespace {

// Forwards a banner's callbacks to the C function pointers.
class CDelegate final : public TelvoBannerDelegate {
 public:
  CDelegate(telvo_banner* handle, telvo_banner_delegate callbacks) : handle_(handle), callbacks_(callbacks) {}
  void onAdReceived(TelvoBanner&) override {
    if (callbacks_.on_ad_received) callbacks_.on_ad_received(handle_, callbacks_.user_data);
  }
  void onAdClicked(TelvoBanner&) override {
    if (callbacks_.on_ad_clicked) callbacks_.on_ad_clicked(handle_, callbacks_.user_data);
  }
  void onAdFailedToReceive(TelvoBanner&, TelvoErrorCode code) override {
    if (callbacks_.on_ad_failed_to_receive) {
      callbacks_.on_ad_failed_to_receive(handle_, static_cast<telvo_error_code>(code), callbacks_.user_data);
    }
  }

 private:
  telvo_banner* handle_;
  telvo_banner_delegate callbacks_;
};

// The window C hosts place their banners in, with a root controller so that clicks have a presenter.
std::shared_ptr<platform::ViewController> mainController() {
  static std::shared_ptr<platform::Window> window;
  static std::shared_ptr<platform::ViewController> controller;
  if (!window) {
    window = platform::Window::create(platform::Screen::mainBounds());
    controller = platform::ViewController::create();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
  }
  return controller;
}

constexpr const char* kUnknownCode = "UNKNOWN";

// The string forms of codes 0..N-1, made once so that callers get pointers of static storage.
template <class Code, std::size_t N, class ToString>
std::array<std::string, N> codeNames(ToString toString) {
  std::array<std::string, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = toString(static_cast<Code>(i));
  return names;
}

}  // namespace

struct telvo_banner {
  std::shared_ptr<TelvoBanner> banner;
  std::shared_ptr<CDelegate> delegate;  // the banner holds it weakly
};

extern "C" {

void telvo_initialize(bool production) { Telvo::initialize(production); }

telvo_banner* telvo_banner_create(const char* unit_id) {
  try {
    auto* handle = new telvo_banner{TelvoBanner::create(unit_id ? unit_id : ""), nullptr};
    return handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void telvo_banner_set_delegate(telvo_banner* handle, const telvo_banner_delegate* delegate) {
  if (!handle) return;
  handle->delegate = delegate ? std::make_shared<CDelegate>(handle, *delegate) : nullptr;
  handle->banner->setDelegate(handle->delegate);
}

const char* telvo_banner_id(const telvo_banner* handle) { return handle ? handle->banner->id().c_str() : ""; }

void telvo_banner_set_frame(telvo_banner* handle, double x, double y, double width, double height) {
  if (!handle) return;
  handle->banner->setFrame(platform::Rect(x, y, width, height));
  if (!handle->banner->superview()) mainController()->view()->addSubview(handle->banner);
}

void telvo_banner_load(telvo_banner* handle) {
  if (handle) handle->banner->load();
}

void telvo_banner_release(telvo_banner* handle) {
  if (!handle) return;
  handle->banner->removeFromSuperview();
  delete handle;
}

void telvo_run_main_loop(double seconds) {
  platform::RunLoop::main().runFor(std::chrono::duration_cast<platform::Clock::Duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
}

const char* telvo_error_code_to_string(telvo_error_code code) {
  static const auto names = codeNames<TelvoErrorCode, 6>(TelvoErrorCodeToString);
  return code >= 0 && code < static_cast<telvo_error_code>(names.size()) ? names[code].c_str() : kUnknownCode;
}

const char* telvo_metric_code_to_string(telvo_metric_code code) {
  static const auto names = codeNames<TelvoMetricCode, 7>(TelvoMetricCodeToString);
  return code >= 0 && code < static_cast<telvo_metric_code>(names.size()) ? names[code].c_str() : kUnknownCode;
}

}  // extern "C"
