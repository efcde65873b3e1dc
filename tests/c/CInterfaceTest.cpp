#include "c/telvo_ads_c_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/KitFixture.h"

namespace telvo::test {
namespace {

using sandbox::Operation;
using sandbox::ScriptedReply;

constexpr double kTimeoutSeconds = 10;

std::string adReply(const std::string& id) {
  return R"({"data":{"requestAd":{"id":")" + id + R"(","creative":"<p>ad</p>","action":1}}})";
}

class CInterfaceTest : public KitFixture {
 protected:
  void TearDown() override {
    for (auto* banner : banners_) telvo_banner_release(banner);
  }

  /// Loads a banner through the C host and keeps it until the end of the test.
  telvo_banner* load(const char* unitId, telvo_c_test_outcome& outcome) {
    auto* banner = telvo_c_test_load_banner(unitId, &outcome);
    if (banner) banners_.push_back(banner);
    return banner;
  }

 private:
  std::vector<telvo_banner*> banners_;
};

TEST_F(CInterfaceTest, LoadedBannerCallsOnAdReceivedWithItsUserData) {
  telvo_c_test_start_kit();
  telvo_c_test_outcome outcome;
  telvo_c_test_outcome bystander;
  auto* banner = load("c-host-unit", outcome);
  ASSERT_NE(banner, nullptr);
  ASSERT_NE(load("", bystander), nullptr);  // its own failure must reach its own user data only

  ASSERT_TRUE(telvo_c_test_pump_until_heard(&outcome, kTimeoutSeconds));
  EXPECT_EQ(outcome.received, 1);
  EXPECT_EQ(outcome.failed, 0);
  EXPECT_EQ(outcome.other_banner, 0);
  EXPECT_STREQ(telvo_banner_id(banner), "c-host-unit");
  EXPECT_EQ(bystander.received, 0);
  EXPECT_EQ(bystander.failed, 1);
  EXPECT_EQ(bystander.other_banner, 0);

  const auto ads = sandbox.requests(Operation::ad);
  ASSERT_EQ(ads.size(), 1u);
  EXPECT_NE(ads[0].query.find("unit: \"c-host-unit\","), std::string::npos);
}

TEST_F(CInterfaceTest, EmptyOrNullUnitFailsWithInvalidUnitAndSendsNothing) {
  for (const char* unitId : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(unitId ? "empty unit" : "NULL unit");
    telvo_c_test_outcome outcome;
    auto* banner = load(unitId, outcome);
    ASSERT_NE(banner, nullptr);
    EXPECT_STREQ(telvo_banner_id(banner), "");
    ASSERT_TRUE(telvo_c_test_pump_until_heard(&outcome, kTimeoutSeconds));
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.error, TELVO_ERROR_CODE_INVALID_UNIT);
    EXPECT_EQ(outcome.error, 3);
    EXPECT_EQ(outcome.received, 0);
  }
  EXPECT_EQ(sandbox.requestCount(Operation::ad), 0u);
}

TEST_F(CInterfaceTest, ReleaseWithLoadOutstandingCallsNothingAfterwards) {
  // The released banner's reply is held until its handle is gone, so the load is outstanding at the release.
  ScriptedReply held = ScriptedReply::json(200, adReply("released-ad"));
  held.held = true;
  sandbox.script(Operation::ad, held);
  sandbox.script(Operation::ad, ScriptedReply::json(200, adReply("witness-ad")));

  telvo_c_test_outcome released;
  auto* banner = telvo_c_test_load_banner("released-unit", &released);
  ASSERT_NE(banner, nullptr);
  telvo_banner_release(banner);
  ASSERT_TRUE(sandbox.waitForRequests(Operation::ad, 1, std::chrono::seconds(10)));

  telvo_c_test_outcome empty;
  auto* emptyBanner = telvo_c_test_load_banner("", &empty);  // its failure is already posted when released
  ASSERT_NE(emptyBanner, nullptr);
  telvo_banner_release(emptyBanner);
  sandbox.releaseHeldReplies();

  // A banner still held hears back: callbacks do reach the host here.
  telvo_c_test_outcome witness;
  ASSERT_NE(load("witness-unit", witness), nullptr);
  ASSERT_TRUE(telvo_c_test_pump_until_heard(&witness, kTimeoutSeconds));
  EXPECT_EQ(witness.received, 1);

  // Once the kit has stopped, its queues drained, the released banner's load has completed (with its reply, or
  // cancelled if that had not come yet), whatever order the two replies took; what it posted runs now.
  releaseKit();
  telvo_run_main_loop(0);
  for (const auto* outcome : {&released, &empty}) {
    EXPECT_EQ(outcome->received, 0);
    EXPECT_EQ(outcome->failed, 0);
    EXPECT_EQ(outcome->clicked, 0);
  }
}

TEST_F(CInterfaceTest, NullHandlesAndNullCallbacksAreIgnored) { EXPECT_EQ(telvo_c_test_null_handles_ignored(), 0); }

TEST(CInterfaceCodeNames, NamesEveryCodeAndUnknownOutsideThem) {
  const struct {
    telvo_error_code code;
    const char* name;
  } errors[] = {
      {TELVO_ERROR_CODE_NETWORK, "ERROR_CODE_NETWORK"},
      {TELVO_ERROR_CODE_INTERNAL, "ERROR_CODE_INTERNAL"},
      {TELVO_ERROR_CODE_INITIALIZE, "ERROR_CODE_INITIALIZE"},
      {TELVO_ERROR_CODE_INVALID_UNIT, "ERROR_CODE_INVALID_UNIT"},
      {TELVO_ERROR_CODE_AD_INACTIVE, "ERROR_CODE_AD_INACTIVE"},
      {TELVO_ERROR_CODE_AD_NO_FILL, "ERROR_CODE_AD_NO_FILL"},
      {6, "UNKNOWN"},
      {99, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const auto& [code, name] : errors) {
    EXPECT_STREQ(telvo_c_test_error_name(code), name) << "error code " << code;
  }

  const struct {
    telvo_metric_code code;
    const char* name;
  } metrics[] = {
      {TELVO_METRIC_CODE_VALID, "VALID"},
      {TELVO_METRIC_CODE_INVALID, "INVALID"},
      {TELVO_METRIC_CODE_INVALID_CREATIVE, "INVALID_CREATIVE"},
      {TELVO_METRIC_CODE_AD_IMPR, "AD_IMPR"},
      {TELVO_METRIC_CODE_AD_CLICK, "AD_CLICK"},
      {TELVO_METRIC_CODE_CLOSE, "CLOSE"},
      {TELVO_METRIC_CODE_OPEN, "OPEN"},
      {7, "UNKNOWN"},
      {99, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const auto& [code, name] : metrics) {
    EXPECT_STREQ(telvo_c_test_metric_name(code), name) << "metric code " << code;
  }
}

}  // namespace
}  // namespace telvo::test
