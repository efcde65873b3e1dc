/*
 * Exercises TelvoBanner against the fixture's sandbox server and manual clock. It covers the gates
 * in load (unit id, inactive configuration, test-marker units) and the configuration refresh that
 * load starts when it is due. It also covers how an ad reply becomes a delegate event and a page,
 * and impression counting through visibility polling. Replies are queued per request with
 * sandbox.script or set as defaults, events are read from the recording delegate, and metrics come
 * from the sandbox. Timed tests move the clock with advance and then pump the main loop, because
 * callbacks arrive on later turns.
 */
#include <TelvoAds/banner/TelvoBanner.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/BannerFixture.h"

using namespace std::chrono_literals;
using telvo::sandbox::Operation;
using telvo::sandbox::ScriptedReply;

namespace telvo {
namespace {

using Event = test::RecordingBannerDelegate::Event;
using test::drainMain;

// The sandbox's first default ad.
constexpr const char* kFirstAdId = "sandbox-ad-1";

// Nests the ad JSON as requestAd under data with status 200; adReply(R"({"id":"x"})") gives
// {"data":{"requestAd":{"id":"x"}}}.
ScriptedReply adReply(const std::string& adJson) {
  return ScriptedReply::json(200, R"({"data":{"requestAd":)" + adJson + "}}");
}

class TelvoBannerTest : public test::BannerFixture {};

// --- load() and its gates ---

TEST_F(TelvoBannerTest, EmptyUnitIdFailsAfterLoadReturnsAndSendsNothing) {
  auto banner = placedBanner("");
  banner->load();
  EXPECT_EQ(delegate->count(), 0u) << "the failure is delivered on a later turn";
  ASSERT_TRUE(waitForEvents(1));
  settle();
  EXPECT_EQ(delegate->events(), std::vector{Event::failed(*banner, TelvoErrorCode::invalidUnit)});
  EXPECT_EQ(sandbox.requestCount(Operation::ad), 0u);
  EXPECT_EQ(configFetches(), 0u) << "a never-fetched configuration is due, yet not refreshed";
}

TEST_F(TelvoBannerTest, InactiveConfigurationServesOnlyUnitsCarryingTheTestMarker) {
  // With active false the unit id decides: an id served must contain PUBLIC_TEST_UNIT_ID whole and
  // in that case, anywhere in it, as the "ios/.../banner" case shows.
  applyRemoteConfig(R"({"active":false})");
  ASSERT_FALSE(config()->active());
  struct Case {
    std::string unitId;
    bool served;
  };
  const Case cases[] = {
      {"unit-1", false},
      {"PUBLIC_TEST_UNIT_ID", true},
      {"ios/PUBLIC_TEST_UNIT_ID/banner", true},
      {"public_test_unit_id", false},
      {"PUBLIC_TEST_UNIT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unitId);
    auto banner = TelvoBanner::create(c.unitId);
    // A fresh recorder per case keeps each case's event count starting at zero.
    auto recorder = std::make_shared<test::RecordingBannerDelegate>();
    banner->setDelegate(recorder);
    banner->load();
    ASSERT_TRUE(pumpUntil([&] { return recorder->count() == 1; }));
    settle();
    EXPECT_EQ(recorder->events(), std::vector{c.served ? Event::received(*banner)
                                                      : Event::failed(*banner, TelvoErrorCode::adInactive)});
    // A refused unit sends no ad request at all; a served one sends exactly one.
    EXPECT_EQ(adRequests(c.unitId), c.served ? 1u : 0u);
  }
  EXPECT_EQ(configFetches(), 1u) << "the configuration was fresh: no refresh";
}

TEST_F(TelvoBannerTest, LoadRefreshesTheConfigurationOnlyWhenItIsDue) {
  auto banner = placedBanner("unit-1");
  loadAndShow(*banner);
  // The refresh finishes in the background, and lastConfigAt leaving zero marks when it has
  // landed.
  ASSERT_TRUE(pumpUntil([&] { return config()->lastConfigAt() != 0; })) << "a never-fetched configuration is due";
  EXPECT_EQ(configFetches(), 1u);

  loadAndShow(*banner);
  settle();
  EXPECT_EQ(adRequests("unit-1"), 2u);
  EXPECT_EQ(configFetches(), 1u) << "fetched a moment ago";

  // Moving time on by exactly the maximum age makes the configuration due again, so the third load
  // starts a second fetch.
  advance(std::chrono::milliseconds(Constants::CONFIG_MAX_AGE));
  loadAndShow(*banner);
  ASSERT_TRUE(pumpUntil([&] { return configFetches() == 2; }));
}

TEST_F(TelvoBannerTest, RefreshStartedByLoadAffectsOnlyLaterLoads) {
  applyRemoteConfig(R"({"active":false})");
  advance(std::chrono::milliseconds(Constants::CONFIG_MAX_AGE));  // due again; the next reply switches ads on
  auto banner = placedBanner("unit-1");

  // This load is judged by the inactive configuration it sees now; the refresh it starts can only
  // change later loads.
  banner->load();
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(delegate->events(), std::vector{Event::failed(*banner, TelvoErrorCode::adInactive)});
  ASSERT_TRUE(pumpUntil([&] { return config()->active(); })) << "the refresh still runs for a refused load";
  EXPECT_EQ(configFetches(), 2u);

  loadAndShow(*banner);
  EXPECT_EQ(delegate->events().back(), Event::received(*banner));
  // One ad request in total, because the refused first load sent none.
  EXPECT_EQ(adRequests("unit-1"), 1u);
}

// --- replies ---

TEST_F(TelvoBannerTest, RequestThatKeepsFailingEndsAsNetworkErrorAfterTheRetries) {
  struct Case {
    std::string unitId;
    ScriptedReply reply;
  };
  // A 200 reply with an empty body that cannot be decoded and a dropped connection are both
  // retried, then end as a network error.
  const Case cases[] = {{"unit-undecodable", ScriptedReply::json(200, "")},
                        {"unit-dropped", ScriptedReply::dropped()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unitId);
    sandbox.setDefaultReply(Operation::ad, c.reply);
    // Clearing the log per case lets the check below expect exactly one banner line for this case.
    log.clear();
    auto banner = placedBanner(c.unitId);
    const auto before = delegate->count();
    banner->load();
    ASSERT_TRUE(pumpAdvancingUntil([&] { return delegate->count() == before + 1; }));
    settle();
    EXPECT_EQ(delegate->events().back(), Event::failed(*banner, TelvoErrorCode::network));
    EXPECT_GE(adRequests(c.unitId), 4u) << "the first try and three retries (a dropped send may go out twice)";
    const auto failures = logLines("Telvo::TelvoBanner ");
    // The whole failed sequence logs once, not once per attempt.
    ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(failures[0].starts_with("Telvo::TelvoBanner request ad failed. ")) << failures[0];
    // A failed request leaves nothing behind: no transaction id and no page.
    EXPECT_EQ(banner->txId(), "");
    EXPECT_EQ(banner->webView()->html(), "");
  }
}

TEST_F(TelvoBannerTest, AdWithAnEmptyIdIsNoFillAndKeepsTheAdShown) {
  auto banner = placedBanner("unit-1");
  // The first ad shown here is the sandbox default, whose id is kFirstAdId.
  loadAndShow(*banner);
  const auto page = banner->webView()->html();

  sandbox.script(Operation::ad, adReply(R"({"id":"","creative":"<p>other</p>"})"));
  banner->load();
  // Two events: received for the first ad, then the failure for the empty id.
  ASSERT_TRUE(waitForEvents(2));
  drainMain();
  EXPECT_EQ(delegate->events().back(), Event::failed(*banner, TelvoErrorCode::adNoFill));
  // The empty id replaces nothing: the earlier ad's id and page stay, and no error is logged.
  EXPECT_EQ(banner->txId(), kFirstAdId);
  EXPECT_EQ(banner->webView()->html(), page);
  EXPECT_TRUE(logLines("Telvo::TelvoBanner ").empty());
}

TEST_F(TelvoBannerTest, AdWithoutCreativeIsReceivedButLoadsNoPage) {
  // A missing, null or empty creative is each still a received ad: txId moves to the new id while
  // the page stays as it was.
  const std::string ads[] = {R"({"id":"tx-absent"})", R"({"id":"tx-null","creative":null})",
                             R"({"id":"tx-empty","creative":""})"};
  auto banner = placedBanner("unit-1");
  loadAndShow(*banner);
  const auto page = banner->webView()->html();
  for (const auto& ad : ads) {
    SCOPED_TRACE(ad);
    sandbox.script(Operation::ad, adReply(ad));
    const auto before = delegate->count();
    banner->load();
    ASSERT_TRUE(waitForEvents(before + 1));
    drainMain();
    EXPECT_EQ(delegate->events().back(), Event::received(*banner));
    // The expected id is read back from the same JSON the sandbox sent.
    EXPECT_EQ(banner->txId(), nlohmann::json::parse(ad)["id"].get<std::string>());
    EXPECT_EQ(banner->webView()->html(), page) << "the previous page stays";
  }
}

TEST_F(TelvoBannerTest, CreativeFillsTheTemplateFromTheConfiguration) {
  struct Case {
    std::string name;
    std::string remoteConfig;
    std::string creative;
    std::string page;
  };
  // The creative is put in place of each placeholder in displayTag. With none there, the creative
  // is dropped and displayTag is shown as it is. Inserted markup is neither escaped nor searched
  // again, so a {{m}} inside the creative survives.
  const Case cases[] = {
      {"placeholder twice", R"({"displayTag":"<div>{{m}}|{{m}}</div>","displayTagMacro":"{{m}}"})", "<b>ad</b>",
       "<div><b>ad</b>|<b>ad</b></div>"},
      {"no placeholder", R"({"displayTag":"<div>house ad</div>"})", "<b>ad</b>", "<div>house ad</div>"},
      {"markup holding the placeholder, unescaped", R"({"displayTag":"<p>{{m}}</p>"})", R"(<i a="1">{{m}} & </i>)",
       R"(<p><i a="1">{{m}} & </i></p>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applyRemoteConfig(c.remoteConfig);
    auto banner = placedBanner("unit-1");
    // nlohmann::json builds the reply so that quotes and ampersands in the creative are escaped
    // correctly inside the JSON.
    sandbox.script(Operation::ad, adReply(nlohmann::json{{"id", "tx"}, {"creative", c.creative}}.dump()));
    loadAndShow(*banner);
    EXPECT_EQ(banner->webView()->html(), c.page);
    EXPECT_EQ(banner->webView()->url()->description(), "about:blank") << "loaded with no base address";
    EXPECT_EQ(delegate->events().back(), Event::received(*banner));
  }
}

TEST(ReplacingPlaceholderTest, ReplacesEveryOccurrenceOnceFromLeftToRight) {
  struct Case {
    std::string page, placeholder, markup, expected;
  };
  // The cases trace the scan. "aaa" with "aa" matches at 0 and the scan resumes at 2, giving "ba".
  // An empty placeholder leaves the page untouched. Matching is case-sensitive, and markup holding
  // the placeholder is not replaced again.
  const Case cases[] = {
      {"<a>{{m}}</a>{{m}}", "{{m}}", "X", "<a>X</a>X"},
      {"{{m}}{{m}}", "{{m}}", "", ""},
      {"no placeholder", "{{m}}", "X", "no placeholder"},
      {"a{{m}}b", "", "X", "a{{m}}b"},
      {"{{m}}", "{{m}}", "{{m}}{{m}}", "{{m}}{{m}}"},
      {"aaa", "aa", "b", "ba"},
      {"{{M}}", "{{m}}", "X", "{{M}}"},
      {"", "{{m}}", "X", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replacingPlaceholder(c.page, c.placeholder, c.markup), c.expected)
        << c.page << " / " << c.placeholder << " / " << c.markup;
  }
}

// The reply is applied on the request queue while this predicate reads txId on the main thread;
// any value other than empty or the full id fails the check.
TEST_F(TelvoBannerTest, TransactionIdIsReadWholeOnTheMainThreadWhileAReplySetsIt) {
  auto banner = placedBanner("unit-1");
  banner->load();
  // Reads on every turn while the reply is applied on the request queue: the old id or the new one, whole.
  ASSERT_TRUE(pumpUntil([&] {
    const auto txId = banner->txId();
    EXPECT_TRUE(txId.empty() || txId == kFirstAdId) << txId;
    return txId == kFirstAdId;
  }));
}

// --- the delegate ---

TEST_F(TelvoBannerTest, DelegateIsReadWhenTheCallbackIsDelivered) {
  auto banner = placedBanner("unit-1");
  auto later = std::make_shared<test::RecordingBannerDelegate>();
  // The delegate is swapped after load but before delivery; the event goes to the one set when it
  // is delivered, so the first recorder gets nothing.
  banner->load();
  banner->setDelegate(later);
  ASSERT_TRUE(pumpUntil([&] { return later->count() == 1; }));
  EXPECT_EQ(later->events(), std::vector{Event::received(*banner)});
  EXPECT_EQ(delegate->count(), 0u);
}

TEST_F(TelvoBannerTest, BannerDoesNotKeepItsDelegateAlive) {
  auto banner = placedBanner("unit-1");
  auto shortLived = std::make_shared<test::RecordingBannerDelegate>();
  std::weak_ptr<test::RecordingBannerDelegate> watched = shortLived;
  banner->setDelegate(shortLived);
  banner->load();
  // Dropping the test's only strong reference frees the recorder, so the banner cannot be holding
  // it strongly.
  shortLived.reset();
  EXPECT_TRUE(watched.expired());
  ASSERT_TRUE(pumpUntil([&] { return !banner->webView()->html().empty(); })) << "the ad is shown all the same";
  // The freed delegate reads back as null once the ad has been shown.
  EXPECT_EQ(banner->delegate(), nullptr);
}

TEST_F(TelvoBannerTest, BannerReleasedDuringItsRequestIsNotRevived) {
  std::weak_ptr<TelvoBanner> watched;
  std::weak_ptr<platform::WebView> webView;
  {
    auto banner = TelvoBanner::create("unit-1");
    banner->setDelegate(delegate);
    watched = banner;
    webView = banner->webView();
    banner->load();
  }
  ASSERT_TRUE(waitUntilReleased(watched)) << "the outstanding request does not keep the banner";
  EXPECT_TRUE(webView.expired());
  ASSERT_TRUE(sandbox.waitForRequests(Operation::ad, 1, kPatience));
  // A request of the test's own, sent once the banner's has been answered: when its completion has run on the
  // (serial) request queue, the banner's has too.
  std::promise<void> later;
  Telvo::instance()->api()->requestAd("unit-2", [&](auto, auto) { later.set_value(); });
  later.get_future().wait();
  settle();
  // No events and no banner log lines show that the reply for the freed banner was dropped
  // quietly.
  EXPECT_EQ(delegate->count(), 0u);
  EXPECT_TRUE(logLines("Telvo::TelvoBanner ").empty());
  EXPECT_EQ(sandbox.requestCount(Operation::metric), 1u) << "only the marker";
}

// --- impressions ---

TEST_F(TelvoBannerTest, VisibleBannerReportsOneImpressionAtTheFirstPollAfterItsPageFinished) {
  // An impression is reported once per ad id and banner, as "id@unit", at the first visibility
  // poll, which comes a quarter second after the page finishes.
  auto banner = placedBanner("unit-1");
  loadAndShow(*banner);
  // 249 ms is one short of the first poll.
  advance(249ms);
  settle();
  EXPECT_TRUE(metrics("AD_IMPR").empty()) << "the first poll comes 0.25 s after the page finished";

  advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return !metrics("AD_IMPR").empty(); }));
  // Two more seconds bring no second impression for the same ad.
  advance(2s);
  settle();
  EXPECT_EQ(metrics("AD_IMPR"), std::vector<std::string>{"sandbox-ad-1@unit-1"});
  EXPECT_FALSE(clock->nextDeadline()) << "polling has stopped";
}

TEST_F(TelvoBannerTest, SecondFinishOfTheSameAdRestartsPollingAndCountsOnce) {
  auto banner = placedBanner("unit-1");
  loadAndShow(*banner);
  advance(100ms);
  banner->didFinish(*banner->webView());  // polling starts afresh: its first test is 0.25 s from now
  advance(150ms);
  settle();
  EXPECT_TRUE(metrics("AD_IMPR").empty());

  advance(100ms);
  ASSERT_TRUE(pumpUntil([&] { return !metrics("AD_IMPR").empty(); }));
  banner->didFinish(*banner->webView());  // counted already: no polling
  EXPECT_FALSE(clock->nextDeadline());
  advance(1s);
  settle();
  EXPECT_EQ(metrics("AD_IMPR"), std::vector<std::string>{"sandbox-ad-1@unit-1"});
}

TEST_F(TelvoBannerTest, AdIdCountedByABannerIsShownAgainButNotCountedAgainByIt) {
  // Three queued replies share one id, and each load takes the next.
  sandbox.script(Operation::ad, adReply(R"({"id":"tx-same","creative":"<p>first</p>"})"));
  sandbox.script(Operation::ad, adReply(R"({"id":"tx-same","creative":"<p>second</p>"})"));
  sandbox.script(Operation::ad, adReply(R"({"id":"tx-same","creative":"<p>third</p>"})"));
  auto banner = placedBanner("unit-1");
  loadAndShow(*banner);
  advance(250ms);
  ASSERT_TRUE(pumpUntil([&] { return metrics("AD_IMPR").size() == 1; }));

  // The banner already counted tx-same, so the new page is shown but no polling starts for it.
  loadAndShow(*banner);
  EXPECT_NE(banner->webView()->html().find("<p>second</p>"), std::string::npos);
  EXPECT_FALSE(clock->nextDeadline()) << "the finished page stopped the tracker at once";
  advance(1s);

  auto other = placedBanner("unit-2");
  // Placed on screen and away from the first banner, so its own polling finds it visible.
  other->setFrame({35, 100, 320, 50});
  loadAndShow(*other);
  advance(250ms);
  ASSERT_TRUE(pumpUntil([&] { return metrics("AD_IMPR").size() == 2; }));
  settle();
  EXPECT_EQ(metrics("AD_IMPR"), (std::vector<std::string>{"tx-same@unit-1", "tx-same@unit-2"}))
      << "each banner counts for itself";
}

TEST_F(TelvoBannerTest, BannerOffScreenIsNotCountedUntilItComesOnScreen) {
  struct Case {
    std::string name;
    std::function<void(const std::shared_ptr<TelvoBanner>&, const test::BannerScene&)> hide;
    std::function<void(const std::shared_ptr<TelvoBanner>&, const test::BannerScene&)> show;
  };
  // Four ways to be off screen: out of any window, hidden, an ancestor hidden, and framed below
  // the screen.
  const Case cases[] = {
      {"in no window", [](const auto& b, const auto&) { b->removeFromSuperview(); },
       [](const auto& b, const auto& s) { s.place(b); }},
      {"hidden", [](const auto& b, const auto&) { b->setHidden(true); },
       [](const auto& b, const auto&) { b->setHidden(false); }},
      {"its container hidden", [](const auto&, const auto& s) { s.root->view()->setHidden(true); },
       [](const auto&, const auto& s) { s.root->view()->setHidden(false); }},
      {"below the screen", [](const auto& b, const auto&) { b->setFrame({35, 900, 320, 50}); },
       [](const auto& b, const auto&) { b->setFrame({35, 600, 320, 50}); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case uses its own unit id; after case i, i earlier impressions have been counted, so
    // the count checks only this case.
    const auto unitId = "unit-" + std::to_string(i);
    auto banner = placedBanner(unitId);
    c.hide(banner, scene);
    loadAndShow(*banner);
    // Eight quarter-second ticks make two seconds of polling while off screen.
    for (int tick = 0; tick < 8; ++tick) advance(250ms);
    settle();
    EXPECT_EQ(metrics("AD_IMPR").size(), i) << "polled for two seconds off screen";

    c.show(banner, scene);
    advance(250ms);
    ASSERT_TRUE(pumpUntil([&] { return metrics("AD_IMPR").size() == i + 1; }));
    EXPECT_TRUE(metrics("AD_IMPR").back().ends_with("@" + unitId));
    // Taken out of the scene so it does not remain there for later cases.
    banner->removeFromSuperview();
  }
}

TEST_F(TelvoBannerTest, ReleasedBannerEndsItsPolling) {
  std::weak_ptr<TelvoBanner> watched;
  {
    auto banner = placedBanner("unit-1");
    // Hidden, so polling is still running when the banner is let go.
    banner->setHidden(true);
    loadAndShow(*banner);
    advance(250ms);
    ASSERT_TRUE(clock->nextDeadline()) << "polling while hidden";
    banner->removeFromSuperview();
    watched = banner;
  }
  ASSERT_TRUE(waitUntilReleased(watched)) << "the polling tracker does not keep the banner";
  advance(250ms);
  EXPECT_FALSE(clock->nextDeadline()) << "the tick that found the banner gone stopped the timer";
  settle();
  EXPECT_TRUE(metrics("AD_IMPR").empty());
}

}  // namespace
}  // namespace telvo

