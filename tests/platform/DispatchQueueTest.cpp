/*
 * Tests DispatchQueue: serial queues with one worker thread each, delayed tasks driven by a manual
 * clock, teardown that drops pending work, and the main queue, which runs tasks only when the main
 * run loop is pumped. flush and flushDue block the test thread on a marker task, so results are
 * read only after the worker has passed them.
 */
#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/MainLoop.h"

using namespace std::chrono_literals;
using telvo::platform::DispatchQueue;
using telvo::platform::RunLoop;

namespace {

// Blocks until every task queued on `queue` so far has run.
void flush(DispatchQueue& queue) {
  // This works because the queue is serial: the marker runs only after every task queued before
  // it.
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  done.get_future().wait();
}

// Blocks until the delayed tasks of `queue` that are due by now have run. The worker queues due tasks behind
// whatever is queued already: once a first task has run, it has looked at the clock, and a second runs behind
// what it found due.
void flushDue(DispatchQueue& queue) {
  // After a clock advance, the first marker makes the worker look at the clock and queue the due
  // tasks behind the marker; the second marker then waits for those tasks.
  flush(queue);
  flush(queue);
}

TEST(DispatchQueueTest, SerialQueueRunsTasksInOrderOnOneWorkerNeverInline) {
  auto queue = DispatchQueue::makeSerial("example.TelvoAds.test");
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    queue->async([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  // All 100 tasks must run in posting order on one thread that is never the test thread.
  flush(*queue);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(DispatchQueueTest, IsCurrentOnlyInsideItsOwnTasks) {
  auto queue = DispatchQueue::makeSerial("example.TelvoAds.a");
  auto other = DispatchQueue::makeSerial("example.TelvoAds.b");
  EXPECT_FALSE(queue->isCurrent());
  std::promise<std::pair<bool, bool>> seen;
  // isCurrent is true only for the queue whose task is running; another queue reports false even
  // there.
  queue->async([&] { seen.set_value({queue->isCurrent(), other->isCurrent()}); });
  auto [own, foreign] = seen.get_future().get();
  EXPECT_TRUE(own);
  EXPECT_FALSE(foreign);
}

TEST(DispatchQueueTest, AsyncAfterRunsInDeadlineOrderWhenTheManualClockAdvances) {
  telvo::test::ManualClockScope clock;
  auto queue = DispatchQueue::makeSerial("example.TelvoAds.delayed");
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what);
    };
  };
  // Tasks with equal delays keep their posting order, so "2s" runs before "2s again"; the 4s task
  // waits for the second advance.
  queue->asyncAfter(4s, record("4s"));
  queue->asyncAfter(2s, record("2s"));
  queue->asyncAfter(2s, record("2s again"));
  // Flushing with the clock unmoved shows that no delayed task runs early.
  flush(*queue);
  EXPECT_TRUE(ran.empty());

  clock->advance(2s);
  flushDue(*queue);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"2s", "2s again"}));
  }
  ASSERT_TRUE(clock->nextDeadline().has_value());
  // advanceToNextDeadline jumps the clock to the pending 4s deadline and returns true; once that
  // task runs, no deadline is left.
  EXPECT_TRUE(clock->advanceToNextDeadline());
  flushDue(*queue);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"2s", "2s again", "4s"}));
  EXPECT_FALSE(clock->nextDeadline().has_value());
}

TEST(DispatchQueueTest, DestroyingAQueueDropsWaitingTasksAndTheirCaptures) {
  auto captured = std::make_shared<int>(7);
  {
    auto queue = DispatchQueue::makeSerial("example.TelvoAds.dropped");
    std::promise<void> release;
    auto gate = release.get_future().share();
    queue->async([gate] { gate.wait(); });
    queue->async([captured] {});
    queue->asyncAfter(1h, [captured] {});
    // The local plus the two queued copies make 3 owners. The gate keeps the worker blocked until
    // release, and destroying the queue must free every waiting capture, including the one an hour
    // away, back to 1.
    EXPECT_EQ(captured.use_count(), 3);
    release.set_value();
  }
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(DispatchQueueTest, QueueReleasedByItsOwnTaskEndsCleanly) {
  auto queue = DispatchQueue::makeSerial("example.TelvoAds.self");
  std::promise<void> done;
  auto* raw = queue.get();
  // The task holds the last reference to its own queue and drops it while running on that queue's
  // worker; finishing without a hang or crash is the check.
  raw->async([held = std::move(queue), &done]() mutable {
    held.reset();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(DispatchQueueTest, MainQueueRunsOnTheMainThreadWhenTheLoopIsPumpedInAnyMode) {
  ASSERT_TRUE(telvo::platform::isMainThread());
  auto worker = DispatchQueue::makeSerial("example.TelvoAds.poster");
  bool ranOnMain = false;
  worker->async([&] { DispatchQueue::main()->async([&] { ranOnMain = telvo::platform::isMainThread(); }); });
  // The task is posted from a worker thread and must still run on the main thread, even in
  // kTrackingMode; runUntil returns true once the flag is set within 5s.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return ranOnMain; }, 5s, RunLoop::kTrackingMode));
  // The test thread is the main thread, so the main queue counts as current here even outside its
  // tasks.
  EXPECT_TRUE(DispatchQueue::main()->isCurrent());
}

TEST(DispatchQueueTest, MainQueueTaskNeverRunsDuringThePost) {
  bool ran = false;
  DispatchQueue::main()->async([&] { ran = true; });
  // Posting from the main thread still never runs the task inline; it waits for the loop to be
  // drained.
  EXPECT_FALSE(ran);
  telvo::test::drainMain();
  EXPECT_TRUE(ran);
}

}  // namespace
