#pragma once

#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/web/NavigationAction.h>
#include <TelvoAds/platform/web/NavigationDelegate.h>
#include <TelvoAds/platform/web/UIDelegate.h>
#include <TelvoAds/platform/web/WebViewConfiguration.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvo::platform {

/// A view that shows a web page. Headless: it renders nothing and fetches nothing, but it keeps the page it
/// shows and goes through the navigation steps of a browser engine with its delegates: every navigation is first
/// put to the navigation delegate for a decision, and an allowed one finishes on a later turn of the main run loop
/// with didFinish. Hosts and tests act as the user with activateLink(), performNavigation() and
/// requestNewWindow().
///
/// The delegates are held weakly. Main thread only; every delegate call comes on the main thread, never during
/// loadHTMLString().
class WebView : public View {
 public:
  /// The user agent that web views report unless a test replaces it.
  static constexpr std::string_view kDefaultUserAgent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) TelvoAds-Headless";

  /// A new web view with `frame` and its own copy of `configuration`, showing no page.
  static std::shared_ptr<WebView> create(const Rect& frame = {}, const WebViewConfiguration& configuration = {});
  ~WebView() override;

  /// The settings this web view was created with.
  const WebViewConfiguration& configuration() const { return configuration_; }

  /// Whether the user can scroll the page (default true).
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool enabled);

  /// The navigation delegate, while it lives.
  std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
  /// Sets the navigation delegate, held weakly.
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate);
  /// The UI delegate, while it lives.
  std::shared_ptr<UIDelegate> uiDelegate() const { return uiDelegate_.lock(); }
  /// Sets the UI delegate, held weakly.
  void setUIDelegate(std::weak_ptr<UIDelegate> delegate);

  /// Starts loading `html` as the page, with `baseURL` as its address ("about:blank" when none). Returns at once.
  /// On a later turn the navigation delegate is asked (type other, request URL the page's address); if it allows,
  /// the page is shown and didFinish follows on a later turn still. A cancelled load leaves the page as it was; an
  /// allowed navigation that is overtaken by another allowed one before it finishes is dropped without didFinish.
  void loadHTMLString(std::string html, std::optional<Url> baseURL);

  /// The markup of the page shown: the last loaded HTML text, empty for a page reached by a link (nothing is
  /// fetched) or when no page has been shown.
  const std::string& html() const { return html_; }
  /// The address of the page shown, or none before the first page.
  const std::optional<Url>& url() const { return url_; }

  /// The user-agent text this web view reports, fixed when it was created; none when a test made web views report
  /// none.
  const std::optional<std::string>& userAgent() const { return userAgent_; }
  /// Makes web views created from now on report `userAgent` (none: no user agent). Any thread.
  static void setDefaultUserAgentForTesting(std::optional<std::string> userAgent);
  /// Makes web views created from now on report kDefaultUserAgent again. Any thread.
  static void resetDefaultUserAgentForTesting();

  /// Acting as the user: activates a link to `url` (a link-activated navigation). The navigation delegate is asked
  /// at once; if it allows, the web view navigates to the link's address (the page it shows there is empty) and
  /// didFinish follows on a later turn. Without a URL an allowed navigation reloads the current page.
  void activateLink(std::optional<Url> url);
  /// Acting as the user or the page: a navigation of any type, decided and followed as activateLink() does.
  void performNavigation(NavigationAction action);
  /// Acting as the page: asks for a new window for `url` through the UI delegate, at once. Whatever web view the
  /// delegate answers is dropped (no window is shown); returns whether it answered one. False without a UI
  /// delegate.
  bool requestNewWindow(std::optional<Url> url, NavigationType navigationType);

  /// How many web views have been created in this process, for tests that count creations. Any thread.
  static std::uint64_t createdCount();

 protected:
  WebView(const Rect& frame, const WebViewConfiguration& configuration);

 private:
  struct Page {
    std::string html;
    std::optional<Url> url;
  };

  // Puts `action` to the navigation delegate; `page` is shown if it allows.
  void decide(const NavigationAction& action, Page page);
  // The navigation has been allowed: it finishes on a later turn unless another one overtakes it.
  void startNavigation(Page page);

  WebViewConfiguration configuration_;
  bool scrollEnabled_ = true;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::weak_ptr<UIDelegate> uiDelegate_;
  std::string html_;
  std::optional<Url> url_;
  std::optional<std::string> userAgent_;
  std::uint64_t currentNavigation_ = 0;
};

}  // namespace telvo::platform
