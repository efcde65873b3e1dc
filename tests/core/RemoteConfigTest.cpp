#include <TelvoAds/core/Date.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/KitFixture.h"
#include "support/MainLoop.h"

using namespace std::chrono_literals;
using telvo::sandbox::Operation;
using telvo::sandbox::ScriptedReply;

namespace telvo {
namespace {

class RemoteConfigTest : public test::KitFixture {
 protected:
  RemoteConfigTest() {
    writeServiceFile("{}");
    clock->setSecondsSince1970(1'700'000'000.0);
  }

  std::shared_ptr<TelvoConfig> config() { return Telvo::instance()->config(); }

  // Starts one fetch of a reply that applies, and waits until it has been applied.
  void fetch(ScriptedReply reply) {
    sandbox.script(Operation::remoteConfig, std::move(reply));
    const auto applied = config()->lastConfigAt();
    config()->syncRemoteConfig();
    for (int i = 0; i < 10000 && config()->lastConfigAt() == applied; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(config()->lastConfigAt(), applied);
    // The reply is applied on the request queue: a task queued behind it runs once it is done.
    std::promise<void> idle;
    Telvo::instance()->api()->requestQueue()->async([&] { idle.set_value(); });
    idle.get_future().wait();
  }

  // Sends an ad query of the test's own and waits for its reply. A fetch the kit started before went to the
  // transport first, on the one connection the kit keeps with the sandbox, so it has arrived by then: a check that
  // nothing was fetched waits here.
  void settle() {
    std::promise<void> answered;
    Telvo::instance()->api()->requestAd("marker", [&](auto, auto) { answered.set_value(); });
    answered.get_future().wait();
  }

  test::ManualClockScope clock;
};

TEST_F(RemoteConfigTest, ReplyIsAppliedAndStored) {
  fetch(ScriptedReply::json(
      200, R"({"data":{"getRemoteConfig":{"displayTag":"<p>{{m}}</p>","displayTagMacro":"{{m}}","active":false}}})"));
  EXPECT_EQ(config()->displayTag(), "<p>{{m}}</p>");
  EXPECT_EQ(config()->displayTagMacro(), "{{m}}");
  EXPECT_FALSE(config()->active());
  EXPECT_EQ(config()->lastConfigAt(), 1'700'000'000'000);
  auto store = defaults.store();
  EXPECT_EQ(store->stringForKey("telvo_displayTag"), "<p>{{m}}</p>");
  EXPECT_EQ(store->stringForKey("telvo_displayTagMacro"), "{{m}}");
  EXPECT_FALSE(store->boolForKey("telvo_active"));
  EXPECT_EQ(store->stringForKey("telvo_lastConfigAt"), "1700000000000");

  clock->advance(5s);
  fetch(ScriptedReply::json(200, R"({"data":{"getRemoteConfig":{}}})"));
  EXPECT_TRUE(config()->active());
  EXPECT_TRUE(store->boolForKey("telvo_active"));
  // An absent template or placeholder keeps the one in use.
  EXPECT_EQ(config()->displayTag(), "<p>{{m}}</p>");
  EXPECT_EQ(config()->displayTagMacro(), "{{m}}");
}

TEST_F(RemoteConfigTest, EmptyTemplateOrPlaceholderKeepsTheOneInUse) {
  const auto builtIn = config()->displayTag();
  fetch(ScriptedReply::json(200, R"({"data":{"getRemoteConfig":{"displayTag":"","displayTagMacro":""}}})"));
  EXPECT_EQ(config()->displayTag(), builtIn);
  EXPECT_EQ(config()->displayTagMacro(), "<%= data.markup %>");
}

TEST_F(RemoteConfigTest, FailedFetchIsLoggedAndChangesNothing) {
  sandbox.setDefaultReply(Operation::remoteConfig, ScriptedReply::json(200, R"({"errors":[{"message":"no"}]})"));
  const auto before = config()->lastConfigAt();
  config()->syncRemoteConfig();
  auto failed = [&] {
    auto lines = log.lines();
    return !lines.empty() && lines.back().starts_with("Telvo::TelvoConfig remote config failed. ");
  };
  for (int i = 0; i < 3000 && !failed(); ++i) {
    std::this_thread::sleep_for(1ms);
    clock->advanceToNextDeadline();
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "Telvo::RetryPolicy retrying request in 8000ms.");
  EXPECT_TRUE(lines[3].starts_with("Telvo::TelvoConfig remote config failed. ")) << lines[3];
  EXPECT_EQ(config()->lastConfigAt(), before);
  EXPECT_TRUE(config()->active());
}

TEST_F(RemoteConfigTest, StoredMomentNeverGoesBackwardsWhenTheClockDoes) {
  fetch(ScriptedReply::json(200, R"({"data":{"getRemoteConfig":{}}})"));
  clock->setSecondsSince1970(1'600'000'000.0);
  fetch(ScriptedReply::json(200, R"({"data":{"getRemoteConfig":{}}})"));
  EXPECT_EQ(config()->lastConfigAt(), 1'600'000'000'000);
  EXPECT_EQ(defaults.store()->stringForKey("telvo_lastConfigAt"), "1700000000000");
}

TEST_F(RemoteConfigTest, RefreshStartsAtExactlyTheMaximumAge) {
  fetch(ScriptedReply::json(200, R"({"data":{"getRemoteConfig":{}}})"));
  ASSERT_EQ(sandbox.requestCount(Operation::remoteConfig), 1u);
  clock->setSecondsSince1970(1'700'000'000.0 + 1799.999);
  config()->syncRemoteConfigIfNeeded();
  clock->setSecondsSince1970(1'700'000'000.0 - 10);  // set back: a negative age
  config()->syncRemoteConfigIfNeeded();
  settle();
  EXPECT_EQ(sandbox.requestCount(Operation::remoteConfig), 1u);
  clock->setSecondsSince1970(1'700'000'000.0 + 1800);
  // The first fetch's reply is held, so the second call comes while that fetch is unanswered.
  ScriptedReply held = ScriptedReply::json(200, R"({"data":{"getRemoteConfig":{}}})");
  held.held = true;
  sandbox.script(Operation::remoteConfig, held);
  config()->syncRemoteConfigIfNeeded();
  config()->syncRemoteConfigIfNeeded();  // no fetch in flight is remembered
  EXPECT_TRUE(sandbox.waitForRequests(Operation::remoteConfig, 3, 5s)) << ::testing::PrintToString(log.lines());
  sandbox.releaseHeldReplies();
  settle();
  EXPECT_EQ(sandbox.requestCount(Operation::remoteConfig), 3u);
}

TEST_F(RemoteConfigTest, EveryStartUpFetchesAndCarriesTheProductionFlag) {
  Telvo::initialize(false);
  Telvo::initialize(true);
  ASSERT_TRUE(sandbox.waitForRequests(Operation::remoteConfig, 2, 5s));
  auto requests = sandbox.requests(Operation::remoteConfig);
  // The two fetches run side by side and may arrive in either order.
  auto carries = [&](const char* flag) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& request) { return request.query.find(flag) != std::string::npos; });
  };
  EXPECT_EQ(carries("production: false\n"), 1);
  EXPECT_EQ(carries("production: true\n"), 1);
  EXPECT_EQ(carries(("uid: \"" + Telvo::instance()->config()->uid() + "\"").c_str()), 2);
  EXPECT_TRUE(Telvo::instance()->isProduction());
}

}  // namespace
}  // namespace telvo
