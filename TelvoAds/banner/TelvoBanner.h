#pragma once

#include <TelvoAds/banner/AdUnit.h>
#include <TelvoAds/banner/TelvoBannerDelegate.h>
#include <TelvoAds/banner/VisibilityTracker.h>
#include <TelvoAds/core/SimpleLogger.h>
#include <TelvoAds/core/TelvoCode.h>
#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/web/NavigationDelegate.h>
#include <TelvoAds/platform/web/UIDelegate.h>
#include <TelvoAds/platform/web/WebView.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace telvo {

/// The view a host places to show the ads of one ad unit. load() asks the ad service for an ad, puts its creative
/// into the configuration's display template and shows the page in the banner's web view; once the banner is on
/// screen it reports one impression per ad; a click on the creative opens the link in the in-app browser or the
/// App Store sheet, is reported, and is followed by a fresh load. The delegate hears of received ads, clicks and
/// failures. Host calls are main-thread only; the banner is created with create() and owned by the host's view
/// hierarchy; the kit holds it only weakly (and strongly only while an in-app browser presentation completes).
class TelvoBanner : public platform::View,
                    public platform::NavigationDelegate,
                    public platform::UIDelegate,
                    public VisibilityTrackerDelegate {
 public:
  /// A banner for `unitId` (any text, the empty text included) with a zero frame. It loads nothing yet.
  /// A subclass that overrides the banner's operations is made with create<Subclass>(unitId); it takes the
  /// constructor arguments (Private, std::string).
  template <class Banner = TelvoBanner>
  static std::shared_ptr<Banner> create(std::string unitId) {
    auto banner = std::make_shared<Banner>(Private{}, std::move(unitId));
    banner->finishCreation();
    return banner;
  }
  ~TelvoBanner() override;

  /// The delegate, held weakly; the one set when a callback is delivered is the one called.
  std::shared_ptr<TelvoBannerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TelvoBannerDelegate> delegate);
  /// The ad unit identifier.
  const std::string& id() const { return adUnit_.id(); }

  /// Starts one load: an empty unit identifier fails with invalidUnit (after this call returns); otherwise the
  /// ad is requested and the remote configuration refreshed when it is due. Every call sends a new request. A
  /// failure of the kit itself (out of memory, the crypto library failing) fails the load with internal; no
  /// exception reaches the caller.
  virtual void load();

  // The web view's and the tracker's callbacks; main thread.
  void decidePolicyFor(platform::WebView& webView, const platform::NavigationAction& action,
                       DecisionHandler decisionHandler) override;
  void didFinish(platform::WebView& webView) override;
  std::shared_ptr<platform::WebView> createWebView(platform::WebView& webView,
                                                   const platform::WebViewConfiguration& configuration,
                                                   const platform::NavigationAction& action,
                                                   const platform::WindowFeatures& features) override;
  void didVisible(VisibilityTracker& tracker) override;

  /// The banner's web view; for hosts and tests acting as the user.
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  /// The transaction identifier: the id of the last accepted ad. Any thread.
  std::string txId() const {
    std::lock_guard lock(txIdMutex_);
    return txId_;
  }

 protected:
  struct Private {};

 public:
  TelvoBanner(Private, std::string unitId);

 protected:
  /// Lays the web view over the whole banner; called once, at creation.
  virtual void setupView();
  /// Delivers the delegate callback for `code` on a later turn of the main queue.
  virtual void notify(TelvoMetricCode code, std::optional<TelvoErrorCode> error);
  /// Asks the ad service for an ad, unless the service has switched ads off for this unit.
  virtual void requestAd();
  /// Builds the page from the template and `data`, and loads it into the web view on the main queue. Runs on the
  /// thread of the ad reply.
  virtual void display(const std::string& data);
  /// Opens a clicked link from the root view controller: an App Store product page in the product sheet, once it
  /// has loaded; an http or https link in the in-app browser; a link of any other scheme (mailto:, tel:, ...) opens
  /// nothing. A presentation is followed by a fresh load. Main thread.
  virtual void openLink(const platform::Url& url);

 private:
  // The tracker and the web view's delegates hold the banner weakly, which needs it owned first.
  void finishCreation();
  void handleClick(const platform::NavigationAction& action, const DecisionHandler* decisionHandler,
                   platform::NavigationType allowedNavigationType);
  void setTxId(std::string txId) {
    std::lock_guard lock(txIdMutex_);
    txId_ = std::move(txId);
  }
  bool impressionCounted(const std::string& txId) const;
  std::weak_ptr<TelvoBanner> weakBanner() { return weakFromThisAs<TelvoBanner>(); }

  SimpleLogger logger_{"TelvoBanner"};
  std::weak_ptr<TelvoBannerDelegate> delegate_;
  const AdUnit adUnit_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<VisibilityTracker> visibilityTracker_;
  std::unordered_map<std::string, bool> impressionIds_;  // main thread only
  // Written on the service client's request queue, read on the main thread; the lock is held only to copy.
  mutable std::mutex txIdMutex_;
  std::string txId_;
};

/// Replaces every occurrence of `placeholder` in `page` by `markup`, left to right, without scanning the inserted
/// markup again. An empty placeholder matches nothing.
std::string replacingPlaceholder(std::string_view page, std::string_view placeholder, std::string_view markup);

}  // namespace telvo
