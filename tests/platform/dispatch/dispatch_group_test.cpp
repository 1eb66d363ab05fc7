/*
 * Exercises DispatchGroup, a counter of outstanding work that async(group, ...) or enter() and
 * leave() keep up to date. Waiters and notify blocks are released when the count reaches zero. An
 * empty sync on a serial queue serves as a fence: once it returns, work queued earlier has run and
 * plain flags can be read. The timed tests replace real time with a manual clock, so they never
 * sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "dispatch_test_support.h"

namespace trakelle {
namespace {

TEST(DispatchGroupTest, WaitReturnsOnceEveryItemHasRun) {
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int q = 0; q < 4; ++q) queues.push_back(DispatchQueue::serial("com.test.group"));
  DispatchGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) queues[i % queues.size()]->async(group, [&] { ++ran; });
  EXPECT_TRUE(group.wait());
  EXPECT_EQ(ran, 200);
}

TEST(DispatchGroupTest, NotifyRunsOnItsQueueOnceTheGroupEmpties) {
  auto queue = DispatchQueue::serial("com.test.notify");
  DispatchGroup group;
  group.enter();
  group.enter();
  bool notified = false;
  bool onQueue = false;
  group.notify(queue, [&] {
    notified = true;
    onQueue = queue->isCurrent();
  });
  group.leave();
  // Had the first leave() released the notification, it would be ahead of this sync and would have
  // run by now.
  queue->sync([] {});
  EXPECT_FALSE(notified);

  group.leave();
  queue->sync([] {});
  EXPECT_TRUE(notified);
  EXPECT_TRUE(onQueue);

  bool onEmptyGroup = false;
  group.notify(queue, [&] { onEmptyGroup = true; });
  queue->sync([] {});
  EXPECT_TRUE(onEmptyGroup);
}

TEST(DispatchGroupTest, GroupObjectMayGoAwayBeforeItsWork) {
  auto queue = DispatchQueue::serial("com.test.short-lived-group");
  bool ran = false;
  bool notified = false;
  // Keeps the queue busy so that the grouped item and the notification are both outstanding when
  // the group is destroyed.
  std::latch release(1);
  queue->async([&] { release.wait(); });
  {
    DispatchGroup group;
    queue->async(group, [&] { ran = true; });
    group.notify(queue, [&] { notified = true; });
  }
  release.count_down();
  queue->sync([] {});
  // The notification may be queued only when the grouped item finishes, behind the first sync; the
  // second one then waits for it.
  queue->sync([] {});
  EXPECT_TRUE(ran);
  EXPECT_TRUE(notified);
}

TEST(DispatchGroupTest, ZeroTimeoutOnlyChecks) {
  DispatchGroup group;
  EXPECT_TRUE(group.wait(0.0));
  group.enter();
  EXPECT_FALSE(group.wait(0.0));
  group.leave();
}

TEST(DispatchGroupTest, TimedWaitEndsWhenTheManualClockPassesTheDeadline) {
  ScopedManualClock clock;
  DispatchGroup group;
  group.enter();
  std::atomic<bool> finished{false};
  // Starts as the opposite of the expected answer, so the final check cannot pass by default.
  bool result = true;
  std::thread waiter([&] {
    result = group.wait(5.0);
    finished = true;
  });
  // Advancing earlier could move the clock before the deadline is set, leaving the waiter stuck at
  // join().
  clock->waitForPending(1);  // the waiter has armed its deadline

  clock->advance(4.9);
  EXPECT_EQ(clock->pendingCount(), 1u) << "the deadline must not have fired yet";
  EXPECT_FALSE(finished);

  clock->advance(0.1);
  waiter.join();
  EXPECT_FALSE(result);
  group.leave();
}

TEST(DispatchGroupTest, TimedWaitEndsWhenTheGroupEmptiesFirst) {
  ScopedManualClock clock;
  DispatchGroup group;
  group.enter();
  bool result = false;
  std::thread waiter([&] { result = group.wait(5.0); });
  clock->waitForPending(1);
  group.leave();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock->pendingCount(), 0u) << "the deadline is withdrawn";
}

TEST(DispatchGroupDeathTest, LeaveWithoutEnterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DispatchGroup().leave(), "leave without a matching enter");
}

}  // namespace
}  // namespace trakelle
