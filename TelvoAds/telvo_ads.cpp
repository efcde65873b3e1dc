#include <TelvoAds/telvo_ads.h>

#include <TelvoAds/TelvoAds.h>
#include <TelvoAds/core/SimpleLogger.h>
#include <TelvoAds/platform/ui/Screen.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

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

// Logs the exception being handled as the failure of `function` (outside production mode). Call it in a handler.
void logFailure(const char* function) noexcept {
  try {
    std::string message = std::string(function) + " failed.";
    try {
      throw;
    } catch (const std::exception& error) {
      message += std::string(" ") + error.what();
    } catch (...) {
    }
    SimpleLogger("telvo_ads").error(message);
  } catch (...) {
  }
}

// Runs one C entry point's work, keeping any exception on this side of the boundary: a C caller cannot catch it,
// and it would end the process. A failure is logged and gives the result's zero value (NULL for a handle).
template <class Body>
auto guarded(const char* function, Body&& body) noexcept -> std::invoke_result_t<Body> {
  try {
    return body();
  } catch (...) {
    logFailure(function);
  }
  if constexpr (!std::is_void_v<std::invoke_result_t<Body>>) return {};
}

// Longest pump in one call: far beyond any use, and its nanoseconds still fit the dispatch clock.
constexpr double kMaxPumpSeconds = 1e9;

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

void telvo_initialize(bool production) {
  guarded("telvo_initialize", [&] { Telvo::initialize(production); });
}

telvo_banner* telvo_banner_create(const char* unit_id) {
  return guarded("telvo_banner_create", [&] {
    auto banner = TelvoBanner::create(unit_id ? unit_id : "");
    return new telvo_banner{std::move(banner), nullptr};
  });
}

void telvo_banner_set_delegate(telvo_banner* handle, const telvo_banner_delegate* delegate) {
  if (!handle) return;
  guarded("telvo_banner_set_delegate", [&] {
    handle->delegate = delegate ? std::make_shared<CDelegate>(handle, *delegate) : nullptr;
    handle->banner->setDelegate(handle->delegate);
  });
}

const char* telvo_banner_id(const telvo_banner* handle) { return handle ? handle->banner->id().c_str() : ""; }

void telvo_banner_set_frame(telvo_banner* handle, double x, double y, double width, double height) {
  if (!handle) return;
  guarded("telvo_banner_set_frame", [&] {
    handle->banner->setFrame(platform::Rect(x, y, width, height));
    if (!handle->banner->superview()) mainController()->view()->addSubview(handle->banner);
  });
}

void telvo_banner_load(telvo_banner* handle) {
  if (!handle) return;
  guarded("telvo_banner_load", [&] { handle->banner->load(); });
}

void telvo_banner_release(telvo_banner* handle) {
  if (!handle) return;
  guarded("telvo_banner_release", [&] { handle->banner->removeFromSuperview(); });
  // The delegate goes with the handle, so a callback still on its way finds no one to call.
  delete handle;
}

void telvo_run_main_loop(double seconds) {
  // Also NaN gives 0: the comparison fails.
  const double clamped = seconds > 0 ? std::min(seconds, kMaxPumpSeconds) : 0;
  guarded("telvo_run_main_loop", [&] {
    platform::RunLoop::main().runFor(
        std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(clamped)));
  });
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
