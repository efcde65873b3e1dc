#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/platform/http/HttpSession.h>
#include <TelvoAds/service/TelvoNetworkRetryPolicy.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace telvo {
namespace {

/// Drives a policy alone, as the session's root queue would: one retry() call after another.
class TelvoNetworkRetryPolicyTest : public ::testing::Test {
 protected:
  TelvoNetworkRetryPolicyTest() { Telvo::setInstance(std::make_shared<Telvo>()); }
  ~TelvoNetworkRetryPolicyTest() override { Telvo::setInstance(nullptr); }

  /// The decision for a failure of a request that has had `retryCount` retries: its wait, or none for a give-up.
  std::optional<double> fail(TelvoNetworkRetryPolicy& policy, int retryCount) {
    std::optional<platform::RetryDecision> decision;
    policy.retry(request_, retryCount, *session_, error_, [&](platform::RetryDecision d) { decision = d; });
    EXPECT_TRUE(decision.has_value()) << "retry() answers before it returns";
    if (!decision || !decision->shouldRetry()) return std::nullopt;
    return decision->delay();
  }

  test::LogCapture log;

 private:
  std::shared_ptr<platform::HttpSession> session_ =
      platform::HttpSession::create(platform::SessionConfiguration{}, nullptr, nullptr, nullptr, nullptr);
  platform::HttpRequest request_ =
      *session_->request("https://ads.telvo.example/graphql", platform::HttpMethod::post, {{"query", "q"}}).request();
  platform::HttpError error_{platform::HttpError::Kind::transport, 7, 0, "refused"};
};

TEST_F(TelvoNetworkRetryPolicyTest, RequestsFailingTogetherNeverWaitLongerThanOneRequestsLongestWait) {
  TelvoNetworkRetryPolicy policy(3, 2, 10.0);
  EXPECT_EQ(policy.maximumDelay(), 8);
  // Twelve requests fail at once, then each of them again: the shared delay climbs to 8 s and stays there.
  std::vector<double> waits;
  for (int retryCount = 0; retryCount < 2; ++retryCount) {
    for (int request = 0; request < 12; ++request) waits.push_back(fail(policy, retryCount).value_or(-1));
  }
  std::vector<double> expected(24, 8.0);
  expected[0] = 2.0;
  expected[1] = 4.0;
  EXPECT_EQ(waits, expected);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "Telvo::RetryPolicy retrying request in 2000ms.");
  EXPECT_EQ(lines[1], "Telvo::RetryPolicy retrying request in 4000ms.");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i], "Telvo::RetryPolicy retrying request in 8000ms.");

  // The first give-up puts the delay back to 1 s, so the next failure of any request waits 2 s again.
  EXPECT_EQ(fail(policy, 3), std::nullopt);
  EXPECT_EQ(policy.delay(), 1);
  EXPECT_EQ(fail(policy, 2), 2.0);
}

TEST_F(TelvoNetworkRetryPolicyTest, OneRequestAloneKeepsItsScheduleUnderEverySetting) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t limit;
    std::int64_t factor;
    std::int64_t maximumDelay;
    std::vector<std::optional<double>> waits;  // one per failure of the same request; nullopt: given up
  };
  const std::vector<Case> cases = {
      {"the kit's", 3, 2, 8, {2.0, 4.0, 8.0, std::nullopt}},
      {"no retries", 0, 2, 1, {std::nullopt}},
      {"factor 3", 2, 3, 9, {3.0, 9.0, std::nullopt}},
      {"factor 1", 3, 1, 1, {1.0, 1.0, 1.0, std::nullopt}},
      {"factor 0", 2, 0, 0, {0.0, 0.0, std::nullopt}},
      {"a bound beyond the integers", kMax, 2, kMax, {2.0, 4.0, 8.0, 16.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelvoNetworkRetryPolicy policy(c.limit, c.factor, 10.0);
    EXPECT_EQ(policy.maximumDelay(), c.maximumDelay);
    for (std::size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(fail(policy, static_cast<int>(i)), c.waits[i]) << i;
  }
}

TEST_F(TelvoNetworkRetryPolicyTest, ADelayAtTheTopOfTheIntegersStaysThereAndItsLogLineSaturates) {
  TelvoNetworkRetryPolicy policy(std::numeric_limits<std::int64_t>::max(), 2, 10.0);
  std::optional<double> wait;
  for (int i = 0; i < 70; ++i) wait = fail(policy, i);
  EXPECT_EQ(policy.delay(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(wait, static_cast<double>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(log.lines().back(), "Telvo::RetryPolicy retrying request in 9223372036854775807ms.");
}

}  // namespace
}  // namespace telvo
