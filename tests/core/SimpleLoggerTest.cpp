#include <TelvoAds/core/SimpleLogger.h>
#include <TelvoAds/core/Telvo.h>

#include <gtest/gtest.h>

#include "support/KitFixture.h"

namespace {

// The kit fixture: start-up reads and writes settings and fetches the remote configuration, which must stay in the
// test's own folder and sandbox.
class SimpleLoggerTest : public telvo::test::KitFixture {};

TEST_F(SimpleLoggerTest, WritesTagBlankAndMessageUnchangedOutsideProduction) {
  telvo::SimpleLogger logger("TelvoConfig");
  logger.error("remote config failed. 100% %@ %s %d");
  logger.log("log");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Telvo::TelvoConfig remote config failed. 100% %@ %s %d",
                                                   "Telvo::TelvoConfig log"}));
}

TEST_F(SimpleLoggerTest, FollowsTheProductionFlagAtEveryCall) {
  telvo::SimpleLogger logger("RetryPolicy");  // made before start-up
  logger.error("before");
  telvo::Telvo::initialize(true);
  logger.error("hidden");
  logger.log("hidden too");
  telvo::Telvo::initialize(false);
  logger.error("again");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Telvo::RetryPolicy before", "Telvo::RetryPolicy again"}));
}

}  // namespace
