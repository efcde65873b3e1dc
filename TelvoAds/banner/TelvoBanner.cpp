/*
 * Implements the banner's load, display, impression and click cycle. load() checks the unit
 * identifier and calls requestAd(), whose reply arrives on the service client's queue; that reply
 * sets the transaction id, fills the configuration's display template with the creative and hands
 * the page to the web view on the main queue. Each finished page starts the visibility tracker
 * unless that transaction id already counted an impression, and the tracker's didVisible() records
 * and reports it once. Link activations and new-window requests both go through handleClick(),
 * which reports the click, tells the delegate and opens the link in the in-app browser or the App
 * Store sheet, after which the banner loads again.
 */
#include <TelvoAds/banner/TelvoBanner.h>

#include <TelvoAds/banner/ViewControllerLookup.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/core/Utils.h>
#include <TelvoAds/platform/browser/SafariViewController.h>
#include <TelvoAds/platform/browser/StoreProductViewController.h>
#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <exception>

namespace telvo {

namespace {
// Units with this marker still get ads while the service has switched ads off: the hosts' integration tests.
constexpr std::string_view kPublicTestUnitMarker = "PUBLIC_TEST_UNIT_ID";
}  // namespace

// Searches `page`, never `result`, so markup that contains the placeholder is not replaced again.
// Example: page "<p>{AD}</p>", placeholder "{AD}", markup "X": a match at 3 appends "<p>" and "X"
// and sets `from` to 7; the next search finds nothing; "</p>" is appended, giving "<p>X</p>".
std::string replacingPlaceholder(std::string_view page, std::string_view placeholder, std::string_view markup) {
  // An empty placeholder is found at every position without `from` moving past it, so the loop
  // would never end.
  if (placeholder.empty()) return std::string(page);
  std::string result;
  // Sized for a single replacement; more matches simply grow the string.
  result.reserve(page.size() + markup.size());
  std::size_t from = 0;
  for (std::size_t at = page.find(placeholder); at != std::string_view::npos; at = page.find(placeholder, from)) {
    result.append(page.substr(from, at - from)).append(markup);
    from = at + placeholder.size();
  }
  result.append(page.substr(from));
  return result;
}

// Runs from create() after make_shared, because the tracker, its delegate and the web view's
// delegates all need a banner that is already shared-owned.
void TelvoBanner::finishCreation() {
  TELVO_ASSERT_MAIN_THREAD();
  auto self = sharedFromThisAs<TelvoBanner>();
  visibilityTracker_ = VisibilityTracker::create(self);
  visibilityTracker_->setDelegate(self);
  setupView();
}

// Only the web view is made here; it is attached in setupView(), which needs shared ownership.
TelvoBanner::TelvoBanner(Private, std::string unitId)
    : platform::View(platform::Rect()), adUnit_(std::move(unitId), AdUnitFormat::banner) {
  platform::WebViewConfiguration configuration;
  configuration.allowsInlineMediaPlayback = true;
  webView_ = platform::WebView::create(platform::Rect(), configuration);
}

TelvoBanner::~TelvoBanner() = default;

// The web view starts at the banner's zero bounds, and the autoresizing mask keeps it filling the
// banner as the host resizes it. Being clear and non-opaque lets the host's background show where
// the creative draws nothing.
void TelvoBanner::setupView() {
  webView_->setAutoresizingMask(platform::AutoresizingMask::flexibleWidth |
                                platform::AutoresizingMask::flexibleHeight);
  webView_->setScrollEnabled(false);
  auto self = sharedFromThisAs<TelvoBanner>();
  webView_->setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate>(self));
  webView_->setUIDelegate(std::weak_ptr<platform::UIDelegate>(self));
  webView_->setFrame(bounds());
  webView_->setBackgroundColor(platform::Color::clear());
  webView_->setOpaque(false);
  addSubview(webView_);
}

void TelvoBanner::setDelegate(std::weak_ptr<TelvoBannerDelegate> delegate) {
  TELVO_ASSERT_MAIN_THREAD();
  delegate_ = std::move(delegate);
}

void TelvoBanner::load() {
  TELVO_ASSERT_MAIN_THREAD();
  // notify() is asynchronous, so the delegate hears of invalidUnit only after load() has returned.
  if (adUnit_.id().empty()) {
    notify(TelvoMetricCode::invalid, TelvoErrorCode::invalidUnit);
    return;
  }
  // No exception reaches the host: a failure of the kit itself (out of memory, the crypto library failing) fails
  // this load with the internal code, and a failed refresh is dropped like any failed fetch.
  try {
    requestAd();
  } catch (const std::exception&) {
    notify(TelvoMetricCode::invalid, TelvoErrorCode::internal);
    return;
  }
  try {
    // After the request: a refresh that arrives now affects later loads only.
    Telvo::instance()->config()->syncRemoteConfigIfNeeded();
  } catch (const std::exception&) {
  }
}

void TelvoBanner::requestAd() {
  auto telvo = Telvo::instance();
  // The marker may appear anywhere in the identifier, because the test is a substring search.
  if (!telvo->config()->active() && adUnit_.id().find(kPublicTestUnitMarker) == std::string::npos) {
    notify(TelvoMetricCode::invalid, TelvoErrorCode::adInactive);
    return;
  }
  // Each step locks the weak pointer again, so a banner released during the reply skips the steps
  // that remain.
  telvo->api()->requestAd(adUnit_.id(), [weak = weakBanner()](std::optional<AdRes> ad,
                                                              std::optional<TelvoAPI::Error> error) {
    // Runs on the service client's request queue; the banner is looked up again before every step.
    if (error) {
      if (auto self = weak.lock()) self->logger_.error("request ad failed. Optional(" + error->debugDescription() + ")");
      if (auto self = weak.lock()) self->notify(TelvoMetricCode::invalid, TelvoErrorCode::network);
      return;
    }
    // An ad without an id counts as no fill. The txId is set before display so that the impression
    // for this page is counted and reported under this ad's id. A missing creative becomes "",
    // which display() ignores, yet the load is still reported as received.
    if (ad && !ad->id().empty()) {
      if (auto self = weak.lock()) self->setTxId(ad->id());
      if (auto self = weak.lock()) self->display(ad->creative().value_or(""));
      if (auto self = weak.lock()) self->notify(TelvoMetricCode::valid, std::nullopt);
      return;
    }
    if (auto self = weak.lock()) self->notify(TelvoMetricCode::invalid, TelvoErrorCode::adNoFill);
  });
}

// An empty creative leaves the page already shown in place. The page is built on the reply's
// thread and only loaded on the main queue.
void TelvoBanner::display(const std::string& data) {
  if (data.empty()) return;
  auto config = Telvo::instance()->config();
  auto page = replacingPlaceholder(config->displayTag(), config->displayTagMacro(), data);
  platform::DispatchQueue::main()->async([weak = weakBanner(), page = std::move(page)]() mutable {
    if (auto self = weak.lock()) self->webView_->loadHTMLString(std::move(page), std::nullopt);
  });
}

// The delegate is read at delivery time, not at call time. An invalid code without an error
// reports adNoFill, and any code not listed, adImpr for one, reaches no delegate.
void TelvoBanner::notify(TelvoMetricCode code, std::optional<TelvoErrorCode> error) {
  platform::DispatchQueue::main()->async([weak = weakBanner(), code, error] {
    auto self = weak.lock();
    if (!self) return;
    auto delegate = self->delegate();
    if (!delegate) return;
    switch (code) {
      case TelvoMetricCode::valid: delegate->onAdReceived(*self); break;
      case TelvoMetricCode::invalid: delegate->onAdFailedToReceive(*self, error.value_or(TelvoErrorCode::adNoFill)); break;
      case TelvoMetricCode::adClick: delegate->onAdClicked(*self); break;
      default: break;
    }
  });
}

// Uses find so that a query never adds an entry; an id that is absent counts as not counted.
bool TelvoBanner::impressionCounted(const std::string& txId) const {
  auto found = impressionIds_.find(txId);
  return found != impressionIds_.end() && found->second;
}

// Runs for every page that finishes. watch() restarts polling, so a page that finishes again
// restarts the wait for visibility.
void TelvoBanner::didFinish(platform::WebView&) {
  TELVO_ASSERT_MAIN_THREAD();
  if (adUnit_.id().empty() || impressionCounted(txId())) {
    visibilityTracker_->stopTracking();
  } else {
    visibilityTracker_->watch();
  }
}

void TelvoBanner::didVisible(VisibilityTracker& tracker) {
  TELVO_ASSERT_MAIN_THREAD();
  if (adUnit_.id().empty()) return;
  // Read once: a reply may replace it meanwhile, and the id checked must be the id counted and reported.
  const auto txId = this->txId();
  if (impressionCounted(txId)) return;
  // Marked before the report, so a later tick or finished page for the same id cannot count it
  // twice.
  impressionIds_[txId] = true;
  tracker.stopTracking();
  Telvo::instance()->api()->reportMetric(TelvoMetricCode::adImpr, txId, adUnit_.id());
}

// Only link activations count as clicks here; every other navigation is allowed to proceed.
void TelvoBanner::decidePolicyFor(platform::WebView&, const platform::NavigationAction& action,
                                  DecisionHandler decisionHandler) {
  handleClick(action, &decisionHandler, platform::NavigationType::linkActivated);
}

// A new-window request with the type `other` is treated as a click, and returning null means no
// second web view is ever made.
std::shared_ptr<platform::WebView> TelvoBanner::createWebView(platform::WebView&, const platform::WebViewConfiguration&,
                                                              const platform::NavigationAction& action,
                                                              const platform::WindowFeatures&) {
  handleClick(action, nullptr, platform::NavigationType::other);
  return nullptr;
}

// decisionHandler is null on the new-window path, which has no navigation to decide. The link is
// opened on a later main-queue turn, after the handler has cancelled the navigation and the click
// has been reported under the current txId.
void TelvoBanner::handleClick(const platform::NavigationAction& action, const DecisionHandler* decisionHandler,
                              platform::NavigationType allowedNavigationType) {
  TELVO_ASSERT_MAIN_THREAD();
  const auto& url = action.request.url;
  if (action.navigationType != allowedNavigationType || !url) {
    if (decisionHandler && *decisionHandler) (*decisionHandler)(platform::NavigationActionPolicy::allow);
    return;
  }
  platform::DispatchQueue::main()->async([weak = weakBanner(), url = *url] {
    if (auto self = weak.lock()) self->openLink(url);
  });
  Telvo::instance()->api()->reportMetric(TelvoMetricCode::adClick, txId(), adUnit_.id());
  notify(TelvoMetricCode::adClick, std::nullopt);
  if (decisionHandler && *decisionHandler) (*decisionHandler)(platform::NavigationActionPolicy::cancel);
}

// When getAppId finds an app id in the link, the link goes to the store sheet; otherwise it goes
// to the in-app browser.
void TelvoBanner::openLink(const platform::Url& url) {
  TELVO_ASSERT_MAIN_THREAD();
  auto appId = getAppId(url);
  if (!appId) {
    // The in-app browser takes http and https links only; a link of another scheme opens nothing.
    auto browser = platform::SafariViewController::create(url);
    auto root = rootViewController(*this);
    if (!browser || !root) return;
    // The only strong hold of the kit on a banner: it reloads once the browser is on screen.
    root->present(browser, true, [self = sharedFromThisAs<TelvoBanner>()] { self->load(); });
    return;
  }
  // The completion holds `product` strongly so that the sheet lives until it has loaded, and holds
  // the banner only weakly. An error is logged, and a failed load or a released banner presents
  // nothing.
  auto product = platform::StoreProductViewController::create();
  platform::StoreProductViewController::Parameters parameters{
      {platform::SKStoreProductParameterITunesItemIdentifier, *appId}};
  product->loadProduct(std::move(parameters), [weak = weakBanner(), product, url](
                                                  bool loaded,
                                                  std::optional<platform::StoreProductViewController::Error> error) {
    TELVO_ASSERT_MAIN_THREAD();
    auto self = weak.lock();
    if (error) {
      if (self) self->logger_.error("cannot open " + url.description() + ". " + error->localizedDescription);
      return;
    }
    if (!loaded || !self) return;
    auto root = rootViewController(*self);
    if (!root) return;
    root->present(product, true, [weak] {
      if (auto banner = weak.lock()) banner->load();
    });
  });
}

}  // namespace telvo
