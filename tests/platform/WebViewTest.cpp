/*
 * Tests the headless web view's navigation flow. A load or user navigation asks the navigation
 * delegate for a policy. Allowed navigations swap in the new page and then report `didFinish`. The
 * recording delegates write each call as a string in order, including the HTML shown at that
 * moment. Tests can then compare the whole sequence, showing what was decided before the page
 * changed. Loads are asked on a later main-loop turn, while link activation and
 * `performNavigation` ask at once. Other tests cover weakly held delegates, new-window requests
 * through the UI delegate, the process-wide default user agent, and the creation counter.
 */
#include <TelvoAds/platform/web/WebView.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/MainLoop.h"

namespace {

using telvo::platform::NavigationAction;
using telvo::platform::NavigationActionPolicy;
using telvo::platform::NavigationDelegate;
using telvo::platform::NavigationType;
using telvo::platform::UIDelegate;
using telvo::platform::Url;
using telvo::platform::WebView;
using telvo::platform::WebViewConfiguration;
using telvo::platform::WindowFeatures;
using telvo::test::drainMain;

// Each test URL must parse, because the result is unwrapped with `value()`.
Url url(std::string_view text) { return Url::parse(text).value(); }

std::string describe(const NavigationAction& action) {
  // The navigation type is printed as a number. The expectations below show `other` as -1,
  // `linkActivated` as 0 and `formSubmitted` through `formResubmitted` as 1 to 4.
  return "decide " + std::to_string(static_cast<std::int64_t>(action.navigationType)) + " " +
         (action.request.url ? action.request.url->description() : "<no url>");
}

// Records every delegate call in order, with the page shown at that moment.
class RecordingNavigationDelegate : public NavigationDelegate {
 public:
  void decidePolicyFor(WebView& webView, const NavigationAction& action, DecisionHandler handler) override {
    events.push_back(describe(action) + " showing '" + webView.html() + "'");
    // When deferring, the handler is kept so the test can answer later, from any thread, or never.
    // Otherwise the call answers at once with `policy`.
    if (deferDecision) {
      deferred = std::move(handler);
    } else {
      handler(policy);
    }
  }
  void didFinish(WebView& webView) override { events.push_back("finish '" + webView.html() + "'"); }

  NavigationActionPolicy policy = NavigationActionPolicy::allow;
  bool deferDecision = false;
  DecisionHandler deferred;
  std::vector<std::string> events;
};

class RecordingUIDelegate : public UIDelegate {
 public:
  std::shared_ptr<WebView> createWebView(WebView&, const WebViewConfiguration& configuration,
                                         const NavigationAction& action, const WindowFeatures&) override {
    requests.push_back(describe(action));
    inlineMedia = configuration.allowsInlineMediaPlayback;
    // A new web view is created only when `answer` is set, using the configuration passed in. It
    // is not kept, so the request's answer dies with the return value.
    return answer ? WebView::create({}, configuration) : nullptr;
  }

  bool answer = false;
  bool inlineMedia = false;
  std::vector<std::string> requests;
};

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs main-loop work left over from earlier tests before the delegate is attached, so
    // stray calls cannot reach it.
    drainMain();
    webView->setNavigationDelegate(delegate);
  }

  std::shared_ptr<WebView> webView = WebView::create();
  std::shared_ptr<RecordingNavigationDelegate> delegate = std::make_shared<RecordingNavigationDelegate>();
};

using Events = std::vector<std::string>;

TEST_F(WebViewTest, ALoadIsDecidedOnALaterTurnAndFinishesAfterwards) {
  // A null base URL gives `about:blank`. The decision must not happen inside this call.
  webView->loadHTMLString("<p>ad</p>", std::nullopt);
  EXPECT_TRUE(delegate->events.empty()) << "no delegate call inside loadHTMLString";
  drainMain();
  // The decision sees the old, empty page. Only after `allow` is the HTML replaced and `didFinish`
  // reported.
  EXPECT_EQ(delegate->events, (Events{"decide -1 about:blank showing ''", "finish '<p>ad</p>'"}));
  EXPECT_EQ(webView->html(), "<p>ad</p>");
  EXPECT_EQ(webView->url(), url("about:blank"));

  // The second load shows the first page while it is being decided, and the given base URL becomes
  // the web view's URL.
  webView->loadHTMLString("<p>next</p>", url("https://ads.example/"));
  drainMain();
  EXPECT_EQ(delegate->events.at(2), "decide -1 https://ads.example/ showing '<p>ad</p>'");
  EXPECT_EQ(webView->url(), url("https://ads.example/"));
}

TEST_F(WebViewTest, ACancelledLoadShowsNothingNewAndDoesNotFinish) {
  webView->loadHTMLString("first", std::nullopt);
  drainMain();
  delegate->policy = NavigationActionPolicy::cancel;
  webView->loadHTMLString("second", std::nullopt);
  drainMain();
  // A cancelled navigation is asked about but never finishes, and the page stays "first".
  EXPECT_EQ(delegate->events, (Events{"decide -1 about:blank showing ''", "finish 'first'",
                                      "decide -1 about:blank showing 'first'"}));
  EXPECT_EQ(webView->html(), "first");
}

TEST_F(WebViewTest, ADecisionMayComeLaterEvenFromAnotherThreadAndOnlyTheFirstCounts) {
  delegate->deferDecision = true;
  webView->loadHTMLString("page", std::nullopt);
  drainMain();
  ASSERT_TRUE(delegate->deferred);
  // Without an answer the new HTML is not shown.
  EXPECT_EQ(webView->html(), "");

  auto handler = delegate->deferred;
  // The first answer comes from another thread. The two later calls, including a `cancel`, must be
  // ignored.
  std::thread([handler] { handler(NavigationActionPolicy::allow); }).join();
  handler(NavigationActionPolicy::allow);
  handler(NavigationActionPolicy::cancel);
  // The finish shows up through the main loop, so the test pumps until both events are recorded.
  // It then drains once more to check that the extra answers add nothing.
  ASSERT_TRUE(telvo::test::pumpMainUntil([&] { return delegate->events.size() == 2; }));
  drainMain();
  EXPECT_EQ(delegate->events, (Events{"decide -1 about:blank showing ''", "finish 'page'"}));
}

TEST_F(WebViewTest, ADecisionNeverGivenLeavesThePageAsItWas) {
  delegate->deferDecision = true;
  webView->loadHTMLString("page", std::nullopt);
  drainMain();
  // Destroying the handler without calling it must neither show the page nor report a finish.
  delegate->deferred = nullptr;  // dropped without an answer
  drainMain();
  EXPECT_EQ(webView->html(), "");
  EXPECT_EQ(delegate->events.size(), 1u);
}

TEST_F(WebViewTest, ANavigationOvertakenBeforeItFinishesIsDropped) {
  webView->loadHTMLString("first", std::nullopt);
  webView->loadHTMLString("second", std::nullopt);
  drainMain();
  // Both loads are decided before either is shown. The first is overtaken by the second, so only
  // the second finishes.
  EXPECT_EQ(delegate->events, (Events{"decide -1 about:blank showing ''", "decide -1 about:blank showing ''",
                                      "finish 'second'"}));
}

TEST_F(WebViewTest, DelegatesAreHeldWeakly) {
  std::weak_ptr<RecordingNavigationDelegate> watch = delegate;
  auto ui = std::make_shared<RecordingUIDelegate>();
  webView->setUIDelegate(ui);
  // Once the test drops its references, the web view must not be keeping either delegate alive,
  // and its getters return null.
  delegate.reset();
  ui.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(webView->navigationDelegate(), nullptr);
  EXPECT_EQ(webView->uiDelegate(), nullptr);
  // Without a delegate every navigation is allowed.
  webView->loadHTMLString("page", std::nullopt);
  drainMain();
  EXPECT_EQ(webView->html(), "page");
}

TEST_F(WebViewTest, AWebViewReleasedBeforeItsLoadFinishesCallsNobody) {
  webView->loadHTMLString("page", std::nullopt);
  // The pending load is left behind by a web view that no longer exists, and must reach no
  // delegate.
  webView.reset();
  drainMain();
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(WebViewTest, ActivatingALinkAsksAtOnceAndFollowsTheLinkOnlyWhenAllowed) {
  webView->loadHTMLString("creative", std::nullopt);
  drainMain();
  delegate->events.clear();

  delegate->policy = NavigationActionPolicy::cancel;
  // Link activation asks the delegate at once, without a drain, and sees the current page.
  webView->activateLink(url("https://advertiser.example/landing"));
  EXPECT_EQ(delegate->events, Events{"decide 0 https://advertiser.example/landing showing 'creative'"});
  drainMain();
  // A cancelled link changes neither the page nor the event count, even after the main loop runs.
  EXPECT_EQ(webView->html(), "creative");
  EXPECT_EQ(delegate->events.size(), 1u);

  delegate->policy = NavigationActionPolicy::allow;
  webView->activateLink(url("https://advertiser.example/landing"));
  drainMain();
  // An allowed link finishes with empty HTML and takes the link's URL.
  EXPECT_EQ(delegate->events.back(), "finish ''");
  EXPECT_EQ(webView->url(), url("https://advertiser.example/landing"));
  EXPECT_EQ(webView->html(), "");
}

TEST_F(WebViewTest, UserNavigationsCarryTheirTypeAndAMissingUrl) {
  webView->activateLink(std::nullopt);
  webView->performNavigation({NavigationType::formSubmitted, {url("https://a.example/form")}});
  webView->performNavigation({NavigationType::backForward, {std::nullopt}});
  webView->performNavigation({NavigationType::reload, {std::nullopt}});
  webView->performNavigation({NavigationType::formResubmitted, {url("https://a.example/form")}});
  // All five decisions are recorded without a drain, in call order, each with its type number and
  // URL, or "<no url>" where none was given.
  EXPECT_EQ(delegate->events, (Events{"decide 0 <no url> showing ''", "decide 1 https://a.example/form showing ''",
                                      "decide 2 <no url> showing ''", "decide 3 <no url> showing ''",
                                      "decide 4 https://a.example/form showing ''"}));
}

TEST(WebViewNewWindowTest, ANewWindowRequestGoesToTheUIDelegateAndItsAnswerIsDropped) {
  WebViewConfiguration configuration;
  configuration.allowsInlineMediaPlayback = true;
  auto webView = WebView::create({}, configuration);
  // Without a UI delegate the request is refused at once.
  EXPECT_FALSE(webView->requestNewWindow(url("https://a.example/"), NavigationType::other)) << "no UI delegate";

  auto ui = std::make_shared<RecordingUIDelegate>();
  webView->setUIDelegate(ui);
  // A delegate that returns no web view makes the request fail, but the request is still recorded
  // with its type and URL.
  EXPECT_FALSE(webView->requestNewWindow(url("https://a.example/"), NavigationType::other));
  EXPECT_FALSE(webView->requestNewWindow(std::nullopt, NavigationType::linkActivated));
  EXPECT_EQ(ui->requests, (Events{"decide -1 https://a.example/", "decide 0 <no url>"}));
  // The delegate receives the requesting web view's configuration, here with inline media allowed.
  EXPECT_TRUE(ui->inlineMedia) << "the new window is offered the web view's configuration";

  ui->answer = true;
  const auto before = WebView::createdCount();
  EXPECT_TRUE(webView->requestNewWindow(url("https://a.example/"), NavigationType::other));
  // Only the web view created inside the delegate is counted, and nothing more.
  EXPECT_EQ(WebView::createdCount(), before + 1);
}

TEST(WebViewUserAgentTest, WebViewsReportTheDefaultUserAgentUnlessATestReplacesIt) {
  EXPECT_EQ(WebView::create()->userAgent(),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) TelvoAds-Headless");
  auto earlier = WebView::create();
  // Changing the default affects only web views created afterwards. A null default gives no user
  // agent at all.
  WebView::setDefaultUserAgentForTesting(std::nullopt);
  EXPECT_EQ(WebView::create()->userAgent(), std::nullopt);
  EXPECT_TRUE(earlier->userAgent().has_value()) << "fixed at creation";
  WebView::setDefaultUserAgentForTesting("Custom/1.0");
  EXPECT_EQ(WebView::create()->userAgent(), "Custom/1.0");
  // This restores the process-wide default so later tests see the normal string again.
  WebView::resetDefaultUserAgentForTesting();
  EXPECT_EQ(WebView::create()->userAgent(), std::string(WebView::kDefaultUserAgent));
}

TEST(WebViewCountTest, EveryCreationCountsOnce) {
  // The counter is shared across the process and other tests create web views too, so only the
  // difference is checked.
  const auto before = WebView::createdCount();
  auto a = WebView::create();
  auto b = WebView::create();
  EXPECT_EQ(WebView::createdCount(), before + 2);
}

}  // namespace
