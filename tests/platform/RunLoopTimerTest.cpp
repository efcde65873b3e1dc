#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>
#include <TelvoAds/platform/dispatch/Timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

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
  using std::chrono::steady_clock;
  std::vector<steady_clock::time_point> ticks;
  const auto scheduled = steady_clock::now();
  auto timer = Timer::scheduled(10ms, true, [&](Timer&) { ticks.push_back(steady_clock::now()); });
  RunLoop::main().runFor(55ms);
  const auto ended = steady_clock::now();
  timer->invalidate();
  EXPECT_GE(ended - scheduled, 55ms);
  // A busy machine may run the loop late and skip ticks, but never brings one forward.
  ASSERT_FALSE(ticks.empty());
  EXPECT_LE(ticks.size(), static_cast<std::size_t>((ended - scheduled) / 10ms));
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - scheduled, 10ms * (i + 1)) << "tick " << i;
}

TEST(RunLoopRealClockTest, StopEndsRun) {
  auto& loop = RunLoop::main();
  telvo::platform::DispatchQueue::main()->async([&] { loop.stop(); });
  loop.run();
  SUCCEED();
}

}  // namespace
