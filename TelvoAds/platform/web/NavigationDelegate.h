#pragma once

#include <TelvoAds/platform/web/NavigationAction.h>
#include <TelvoAds/platform/web/NavigationActionPolicy.h>

#include <functional>

namespace telvo::platform {

class WebView;

/// Decides about a web view's navigations and hears when they finish. A web view holds its navigation delegate
/// weakly. Every call comes on the main thread. The defaults allow every navigation and ignore finishes.
class NavigationDelegate {
 public:
  /// Takes the decision. The first call counts, later ones are ignored; it may be called after
  /// decidePolicyFor() has returned, but a decision never given leaves the page as it was.
  using DecisionHandler = std::function<void(NavigationActionPolicy)>;

  virtual ~NavigationDelegate() = default;

  /// Asked before every navigation of `webView`, including loads made by the app; answer through
  /// `decisionHandler`.
  virtual void decidePolicyFor(WebView& webView, const NavigationAction& action, DecisionHandler decisionHandler) {
    (void)webView;
    (void)action;
    decisionHandler(NavigationActionPolicy::allow);
  }

  /// `webView` has finished loading the page of an allowed navigation.
  virtual void didFinish(WebView& webView) { (void)webView; }

 protected:
  NavigationDelegate() = default;
  NavigationDelegate(const NavigationDelegate&) = default;
  NavigationDelegate& operator=(const NavigationDelegate&) = default;
};

}  // namespace telvo::platform
