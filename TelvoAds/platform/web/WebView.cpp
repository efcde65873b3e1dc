/*
 * Implements the headless web view: it keeps the page it shows and sends every navigation through
 * the navigation delegate before finishing it on a later main-queue turn. loadHTMLString() reaches
 * decide() through a queued task, while activateLink() and performNavigation() call it directly.
 * decide() lets only the first answer count and hands an allowed page to startNavigation(), whose
 * counter lets only the newest allowed navigation change html_ and url_ and call didFinish. A
 * process-wide default user agent, guarded by a mutex, is copied into each view when it is built,
 * and an atomic counter tallies creations.
 */
#include <TelvoAds/platform/web/WebView.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace telvo::platform {

namespace {

// Relaxed ordering is enough because the count is only read as a tally and orders no other memory.
std::atomic<std::uint64_t> createdWebViews{0};

// The mutex is needed because tests may replace the default from any thread while views are being
// constructed.
struct DefaultUserAgent {
  std::mutex mutex;
  std::optional<std::string> value{std::string(WebView::kDefaultUserAgent)};
};

// A function-local static is built on the first call, and C++ makes that first initialisation
// thread-safe.
DefaultUserAgent& defaultUserAgent() {
  static DefaultUserAgent instance;
  return instance;
}

}  // namespace

std::shared_ptr<WebView> WebView::create(const Rect& frame, const WebViewConfiguration& configuration) {
  // Plain new is used because the constructor is protected and std::make_shared cannot reach it.
  return std::shared_ptr<WebView>(new WebView(frame, configuration));
}

WebView::WebView(const Rect& frame, const WebViewConfiguration& configuration)
    : View(frame), configuration_(configuration) {
  auto& defaults = defaultUserAgent();
  {
    std::lock_guard lock(defaults.mutex);
    // The default is copied under the lock, so a later change affects only views built afterwards.
    userAgent_ = defaults.value;
  }
  createdWebViews.fetch_add(1, std::memory_order_relaxed);
}

WebView::~WebView() = default;

void WebView::setScrollEnabled(bool enabled) {
  TELVO_ASSERT_MAIN_THREAD();
  scrollEnabled_ = enabled;
}

void WebView::setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
  TELVO_ASSERT_MAIN_THREAD();
  navigationDelegate_ = std::move(delegate);
}

void WebView::setUIDelegate(std::weak_ptr<UIDelegate> delegate) {
  TELVO_ASSERT_MAIN_THREAD();
  uiDelegate_ = std::move(delegate);
}

void WebView::setDefaultUserAgentForTesting(std::optional<std::string> userAgent) {
  auto& defaults = defaultUserAgent();
  std::lock_guard lock(defaults.mutex);
  defaults.value = std::move(userAgent);
}

void WebView::resetDefaultUserAgentForTesting() { setDefaultUserAgentForTesting(std::string(kDefaultUserAgent)); }

std::uint64_t WebView::createdCount() { return createdWebViews.load(std::memory_order_relaxed); }

void WebView::loadHTMLString(std::string html, std::optional<Url> baseURL) {
  TELVO_ASSERT_MAIN_THREAD();
  // The fallback address becomes both the request URL and the page's address, so an allowed load
  // always sets url().
  if (!baseURL) baseURL = Url::parse("about:blank");
  NavigationAction action{NavigationType::other, UrlRequest{baseURL}};
  Page page{std::move(html), std::move(baseURL)};
  // The engine starts the navigation on a later turn, so delegates never run inside this call.
  DispatchQueue::main()->async([weakSelf = weakFromThisAs<WebView>(), action = std::move(action),
                                page = std::move(page)]() mutable {
    // The weak capture drops the load without any delegate call if the view is destroyed before
    // this turn.
    if (auto self = weakSelf.lock()) self->decide(action, std::move(page));
  });
}

void WebView::activateLink(std::optional<Url> url) {
  performNavigation(NavigationAction{NavigationType::linkActivated, UrlRequest{std::move(url)}});
}

void WebView::performNavigation(NavigationAction action) {
  TELVO_ASSERT_MAIN_THREAD();
  // Nothing is fetched: a page reached by address is shown empty; without an address the page is reloaded.
  Page page = action.request.url ? Page{std::string(), action.request.url} : Page{html_, url_};
  decide(action, std::move(page));
}

bool WebView::requestNewWindow(std::optional<Url> url, NavigationType navigationType) {
  TELVO_ASSERT_MAIN_THREAD();
  auto delegate = uiDelegate();
  if (!delegate) return false;
  const NavigationAction action{navigationType, UrlRequest{std::move(url)}};
  // The answered web view is only tested for null and then released at the end of this statement.
  return delegate->createWebView(*this, configuration_, action, WindowFeatures{}) != nullptr;
}

void WebView::decide(const NavigationAction& action, Page page) {
  auto delegate = navigationDelegate();
  // Without a live delegate the navigation counts as allowed.
  if (!delegate) {
    startNavigation(std::move(page));
    return;
  }
  // The handler is a std::function that may be copied, so its state lives in one shared object
  // that every copy sees.
  struct Decision {
    std::atomic<bool> given{false};
    Page page;
  };
  auto decision = std::make_shared<Decision>();
  decision->page = std::move(page);
  auto apply = [weakSelf = weakFromThisAs<WebView>(), decision](NavigationActionPolicy policy) {
    // exchange() returns the previous flag, so only the first call sees false. A cancel also uses
    // up the decision, and a later allow is ignored.
    if (decision->given.exchange(true) || policy != NavigationActionPolicy::allow) return;
    auto follow = [weakSelf, decision] {
      if (auto self = weakSelf.lock()) self->startNavigation(std::move(decision->page));
    };
    // A delegate may answer from another thread; the page is only ever touched on the main thread.
    if (isMainThread()) {
      follow();
    } else {
      DispatchQueue::main()->async(std::move(follow));
    }
  };
  delegate->decidePolicyFor(*this, action, std::move(apply));
}

void WebView::startNavigation(Page page) {
  // Each allowed navigation takes the next number. If navigations 1 and 2 are both allowed before
  // either task runs, task 1 finds 2 and returns, so only page 2 is shown and didFinish comes
  // once.
  const std::uint64_t navigation = ++currentNavigation_;
  DispatchQueue::main()->async([weakSelf = weakFromThisAs<WebView>(), navigation, page = std::move(page)]() mutable {
    auto self = weakSelf.lock();
    if (!self || self->currentNavigation_ != navigation) return;
    self->html_ = std::move(page.html);
    self->url_ = std::move(page.url);
    // The delegate is read again at finish time, so a delegate set after the decision still hears
    // didFinish.
    if (auto delegate = self->navigationDelegate()) delegate->didFinish(*self);
  });
}

}  // namespace telvo::platform
