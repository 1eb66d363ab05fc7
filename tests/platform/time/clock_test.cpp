/*
 * Pins down when scheduled callbacks run on the two clocks and which one Platform hands out.
 * Entries are due at an uptime, not a wall time: the manual clock fires them inside advance, on
 * the caller's thread, while the system clock fires them on a thread of its own. The system clock
 * tests therefore wait on promises instead of checking results directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/Clock.h"
#include "platform/base/Platform.h"

namespace trakelle {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uptime starts at 10, so the two steps bring it to 10.5 and then 13. Entries with the same
// deadline fire in the order they were scheduled, a before b. The one added for 12 during the same
// advance still goes before c at 13, and the one for 20 stays pending.
TEST(ManualClockTest, AdvanceFiresDueEntriesInDeadlineOrderIncludingOnesScheduledWhileFiring) {
  ManualClock clock(100.0, 10.0);
  std::vector<std::string> fired;
  clock.schedule(13, [&] { fired.push_back("c@13"); });
  clock.schedule(11, [&] {
    fired.push_back("a@11");
    clock.schedule(12, [&] { fired.push_back("chained@12"); });
    clock.schedule(20, [&] { fired.push_back("late@20"); });
  });
  clock.schedule(11, [&] { fired.push_back("b@11"); });

  clock.advance(0.5);
  EXPECT_THAT(fired, IsEmpty());

  clock.advance(2.5);
  EXPECT_THAT(fired, ElementsAre("a@11", "b@11", "chained@12", "c@13"));
  EXPECT_DOUBLE_EQ(clock.now(), 103.0);
  EXPECT_DOUBLE_EQ(clock.uptime(), 13.0);
  EXPECT_EQ(clock.pendingCount(), 1u);
}

// The entry for 2 is already due within the same advance(5) when the entry at 1 cancels it, so due
// entries cannot be fixed in advance as a batch.
TEST(ManualClockTest, CancelledEntriesNeverFireEvenWhenCancelledByAnEarlierFire) {
  ManualClock clock(0, 0);
  std::vector<std::string> fired;
  const auto later = clock.schedule(2, [&] { fired.push_back("later"); });
  clock.schedule(1, [&] {
    fired.push_back("first");
    clock.cancel(later);
  });
  const auto cancelled = clock.schedule(1, [&] { fired.push_back("cancelled"); });
  clock.cancel(cancelled);
  clock.cancel(cancelled);  // twice, and unknown tokens, are harmless
  clock.cancel(987654);

  clock.advance(5);
  EXPECT_THAT(fired, ElementsAre("first"));
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ManualClockTest, EntryAlreadyDueWaitsForTheNextAdvance) {
  ManualClock clock(0, 50);
  int fired = 0;
  // The deadline 40 lies behind the uptime 50, yet the callback must wait; even a step of zero
  // then fires it.
  clock.schedule(40, [&] { ++fired; });
  EXPECT_EQ(fired, 0) << "nothing fires under the caller of schedule()";
  clock.advance(0);
  EXPECT_EQ(fired, 1);
}

TEST(ManualClockTest, SetNowMovesWallTimeOnly) {
  ManualClock clock(100, 10);
  int fired = 0;
  clock.schedule(11, [&] { ++fired; });
  // The wall clock jumps far ahead, but uptime stays at 10, short of the deadline 11.
  clock.setNow(5000);
  EXPECT_DOUBLE_EQ(clock.now(), 5000);
  EXPECT_DOUBLE_EQ(clock.uptime(), 10);
  clock.advance(0);
  EXPECT_EQ(fired, 0);
}

TEST(SystemClockTest, ReadsTheMachineClocksAndFiresOnItsSchedulerThread) {
  SystemClock clock;
  const double wall = clock.now();
  EXPECT_NEAR(wall, static_cast<double>(std::time(nullptr)), 5.0);
  const double first = clock.uptime();
  EXPECT_LE(first, clock.uptime());

  std::promise<std::thread::id> firedOn;
  // A deadline one second in the past is due at once, and get() blocks until the callback has
  // delivered its thread's identifier.
  clock.schedule(clock.uptime() - 1, [&] { firedOn.set_value(std::this_thread::get_id()); });
  EXPECT_NE(firedOn.get_future().get(), std::this_thread::get_id());
}

// The scheduler thread sleeps until the latest entry's time; entries due later cost it no
// wake-up, so one due earlier, even after the entry it sleeps for was cancelled, must still
// wake it.
TEST(SystemClockTest, AnEntryDueBeforeThePlannedWakeUpStillFiresOnTime) {
  SystemClock clock;
  std::promise<void> settled;
  clock.schedule(clock.uptime() - 1, [&] { settled.set_value(); });
  settled.get_future().wait();  // the thread now sleeps with nothing to do

  const std::uint64_t far = clock.schedule(clock.uptime() + 3600, [] { ADD_FAILURE() << "fired an hour early"; });
  clock.cancel(far);
  // Still pending when the clock is destroyed, so destruction must neither run it nor wait for it.
  clock.schedule(clock.uptime() + 7200, [] { ADD_FAILURE() << "fired two hours early"; });
  std::promise<void> soon;
  clock.schedule(clock.uptime() + 0.01, [&] { soon.set_value(); });
  // The 30 seconds leave room for a slow machine, yet stay far below the hour that an unwoken
  // thread would sleep.
  EXPECT_EQ(soon.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(PlatformClockTest, DefaultsToTheSystemClockAndCanBeReplaced) {
  EXPECT_NE(dynamic_cast<SystemClock*>(Platform::clock().get()), nullptr);
  auto manual = std::make_shared<ManualClock>();
  // The clock is shared by the whole process, so null has to put the system clock back before
  // other tests run.
  Platform::setClock(manual);
  EXPECT_EQ(Platform::clock(), manual);
  Platform::setClock(nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(Platform::clock().get()), nullptr);
}

}  // namespace
}  // namespace trakelle
