/*
 * Drives a timer with a manual clock, so each test decides when time passes and then counts the
 * fires. Advancing the clock puts the handler on a serial queue instead of running it in place, so
 * a test reads the count through firesSeen(), which waits for an empty item that runs after the
 * handlers queued before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "platform/dispatch/DispatchQueue.h"
#include "dispatch_test_support.h"

namespace trakelle {
namespace {

class DispatchTimerTest : public ::testing::Test {
 protected:
  // Everything the handler touched is visible once the queue has run what was enqueued.
  int firesSeen() {
    queue_->sync([] {});
    return fires_;
  }
  std::shared_ptr<DispatchTimer> makeTimer(double interval, std::optional<double> initialDelay = std::nullopt) {
    return DispatchTimer::make(
        queue_, interval,
        [this] {
          ++fires_;
          if (!queue_->isCurrent()) offQueue_ = true;
        },
        initialDelay);
  }

  // Declared first, so the manual clock is in place before the queue is made and stays until after
  // the queue is released.
  ScopedManualClock clock_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("com.test.timer");
  int fires_ = 0;
  bool offQueue_ = false;
};

TEST_F(DispatchTimerTest, FiresOncePerElapsedIntervalUntilCancelled) {
  auto timer = makeTimer(2.0);
  clock_->advance(10);
  EXPECT_EQ(firesSeen(), 0) << "a timer starts suspended";

  timer->resume();
  clock_->advance(1.9);
  EXPECT_EQ(firesSeen(), 0);
  clock_->advance(0.1);
  EXPECT_EQ(firesSeen(), 1);
  // Six seconds are three intervals, so the count goes from 1 to 4: fires passed in one step are
  // not merged.
  clock_->advance(6);
  EXPECT_EQ(firesSeen(), 4);

  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  clock_->advance(10);
  EXPECT_EQ(firesSeen(), 4);
  EXPECT_EQ(clock_->pendingCount(), 0u);
  EXPECT_FALSE(offQueue_);
}

TEST_F(DispatchTimerTest, InitialDelayPlacesTheFirstFire) {
  auto timer = makeTimer(10.0, 1.0);
  timer->resume();
  clock_->advance(1);
  EXPECT_EQ(firesSeen(), 1);
  // The interval counts from the first fire at 1 s, so the second is due at 11 s: nothing at 10.5
  // s, one more at 11 s.
  clock_->advance(9.5);
  EXPECT_EQ(firesSeen(), 1);
  clock_->advance(0.5);
  EXPECT_EQ(firesSeen(), 2);

  auto immediate = makeTimer(10.0, 0.0);
  immediate->resume();
  EXPECT_EQ(firesSeen(), 3) << "no initial delay fires at resume";
}

TEST_F(DispatchTimerTest, NonPositiveIntervalFiresOnce) {
  auto timer = makeTimer(0.0, 3.0);
  timer->resume();
  clock_->advance(100);
  EXPECT_EQ(firesSeen(), 1);
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(DispatchTimerTest, HandlerAlreadyEnqueuedDoesNothingOnceCancelled) {
  auto timer = makeTimer(1.0);
  timer->resume();
  std::latch release(1);
  queue_->async([&] { release.wait(); });
  clock_->advance(1);  // the handler now waits behind the blocked item
  timer->cancel();
  release.count_down();
  EXPECT_EQ(firesSeen(), 0);
}

TEST_F(DispatchTimerTest, DestroyingTheTimerStopsIt) {
  auto timer = makeTimer(1.0);
  timer->resume();
  clock_->advance(1);
  EXPECT_EQ(firesSeen(), 1);
  timer.reset();
  // Read without draining the queue first: destroying the timer must itself take its entry off the
  // clock.
  EXPECT_EQ(clock_->pendingCount(), 0u);
  clock_->advance(5);
  EXPECT_EQ(firesSeen(), 1);
}

}  // namespace
}  // namespace trakelle
