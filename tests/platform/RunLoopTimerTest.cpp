#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>
#include <TelvoAds/platform/dispatch/Timer.h>

#include <gtest/gtest.h>

#include "support/MainLoop.h"

using namespace std::chrono_literals;
using telvo::platform::RunLoop;
using telvo::platform::Timer;

namespace {

class RunLoopTimerTest : public ::testing::Test {
 protected:
  telvo::test::ManualClockScope clock;
  RunLoop& loop = RunLoop::main();
};

TEST_F(RunLoopTimerTest, RepeatingTimerFirstTicksOneIntervalAfterScheduling) {
  int ticks = 0;
  auto timer = Timer::scheduled(250ms, true, [&](Timer&) { ++ticks; });
  loop.runFor(249ms);
  EXPECT_EQ(ticks, 0);
  loop.runFor(1ms);
  EXPECT_EQ(ticks, 1);
  loop.runFor(750ms);
  EXPECT_EQ(ticks, 4);
  timer->invalidate();
  loop.runFor(1s);
  EXPECT_EQ(ticks, 4);
}

TEST_F(RunLoopTimerTest, TimersFireInTheDefaultModeOnlyWhilePostedTasksRunInEveryMode) {
  int ticks = 0;
  bool posted = false;
  auto timer = Timer::scheduled(250ms, true, [&](Timer&) { ++ticks; });
  telvo::platform::DispatchQueue::main()->async([&] { posted = true; });
  loop.runFor(1s, RunLoop::kTrackingMode);
  EXPECT_TRUE(posted);
  EXPECT_EQ(ticks, 0);
  // Back in the default mode the overdue timer fires once, skipping the ticks it missed.
  loop.runFor(1ms);
  EXPECT_EQ(ticks, 1);
  timer->invalidate();
}

TEST_F(RunLoopTimerTest, ScheduledTimerKeepsItsCapturesUntilInvalidated) {
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  auto timer = Timer::scheduled(250ms, true, [owner](Timer&) {});
  owner.reset();
  loop.runFor(1s);
  EXPECT_FALSE(watch.expired());
  timer->invalidate();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(timer->isValid());
}

TEST_F(RunLoopTimerTest, TimerMayInvalidateItselfFromItsOwnTick) {
  int ticks = 0;
  std::weak_ptr<Timer> weak;
  {
    auto timer = Timer::scheduled(250ms, true, [&](Timer& t) {
      ++ticks;
      t.invalidate();
    });
    weak = timer;
  }
  loop.runFor(2s);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(RunLoopTimerTest, OneShotTimerFiresOnceAndLetsGo) {
  int ticks = 0;
  auto timer = Timer::scheduled(100ms, false, [&](Timer&) { ++ticks; });
  loop.runFor(1s);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timer->isValid());
}

TEST_F(RunLoopTimerTest, RunUntilReturnsFalseAfterItsRealTimeout) {
  EXPECT_FALSE(loop.runUntil([] { return false; }, 20ms));
}

TEST(RunLoopRealClockTest, RunForWaitsRealTimeForATimer) {
  int ticks = 0;
  auto timer = Timer::scheduled(10ms, true, [&](Timer&) { ++ticks; });
  RunLoop::main().runFor(55ms);
  timer->invalidate();
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 6);
}

TEST(RunLoopRealClockTest, StopEndsRun) {
  auto& loop = RunLoop::main();
  telvo::platform::DispatchQueue::main()->async([&] { loop.stop(); });
  loop.run();
  SUCCEED();
}

}  // namespace
