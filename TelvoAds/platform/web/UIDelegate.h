#pragma once

#include <TelvoAds/platform/web/NavigationAction.h>
#include <TelvoAds/platform/web/WebViewConfiguration.h>
#include <TelvoAds/platform/web/WindowFeatures.h>

#include <memory>

namespace telvo::platform {

class WebView;

/// Handles what a page asks of the user interface around it. A web view holds its UI delegate weakly. Every call
/// comes on the main thread.
class UIDelegate {
 public:
  virtual ~UIDelegate() = default;

  /// The page of `webView` asks for a new window for `action`. Answer a new web view made with `configuration`
  /// to open it there, or null (the default) to open nothing.
  virtual std::shared_ptr<WebView> createWebView(WebView& webView, const WebViewConfiguration& configuration,
                                                 const NavigationAction& action, const WindowFeatures& features) {
    (void)webView;
    (void)configuration;
    (void)action;
    (void)features;
    return nullptr;
  }

 protected:
  UIDelegate() = default;
  UIDelegate(const UIDelegate&) = default;
  UIDelegate& operator=(const UIDelegate&) = default;
};

}  // namespace telvo::platform
