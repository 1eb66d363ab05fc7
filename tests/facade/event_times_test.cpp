#include <gtest/gtest.h>

#include <string>

#include "facade/TKSDKEventTimes.h"

namespace trakelle {
namespace {

TEST(EventTimes, RemembersTheLastTimeOfEachKey) {
  TKSDKEventTimes times;
  EXPECT_EQ(times.lastTime("level;tk;null"), std::nullopt);
  times.record("level;tk;null", 100, 10, 5);
  times.record(kLaunchEventKey, 101, 11, 5);
  times.record("level;tk;null", 102, 12, 5);
  EXPECT_EQ(times.lastTime("level;tk;null"), 102);
  EXPECT_EQ(times.lastTime(kLaunchEventKey), 101);
  EXPECT_EQ(times.elapsed("level;tk;null", 15), 3);
  EXPECT_EQ(times.elapsed("other;tk;null", 15), std::nullopt);
  EXPECT_EQ(times.size(), 2u);
}

// Events whose values change with every call (a score, a level) each make a new key. Only
// what the throttle can still see stays: keys younger than the window, the launch's (it
// dates the session). Ages are on the uptime clock, so a wall date moved back or ahead
// changes nothing.
TEST(EventTimes, KeysThatCanNoLongerThrottleAreDroppedSoTheTableStaysSmall) {
  constexpr double kWindow = 5;
  constexpr double kStep = 0.1;  // 50 events in each window
  constexpr int kEvents = 10'000;
  TKSDKEventTimes times;
  times.record(kLaunchEventKey, 0, 0, kWindow);
  times.record("dated_ahead;tk;null", 10 * kEvents, 0, kWindow);
  for (int i = 0; i < kEvents; ++i) {
    times.record("level_done;tk;" + std::to_string(i), i * kStep, i * kStep, kWindow);
    ASSERT_LT(times.size(), 200u) << "after " << i + 1 << " events";
  }

  EXPECT_EQ(times.lastTime(kLaunchEventKey), 0);
  EXPECT_EQ(times.lastTime("dated_ahead;tk;null"), std::nullopt);
  const double now = (kEvents - 1) * kStep;
  for (int i = 0; i < kEvents; ++i) {
    const auto last = times.lastTime("level_done;tk;" + std::to_string(i));
    // Whatever is gone could not have refused or flagged anything any more.
    if (!last) {
      EXPECT_GE(now - i * kStep, kWindow) << i;
    }
  }
  // Everything inside the window is still there.
  for (int i = kEvents - 50; i < kEvents; ++i) {
    EXPECT_EQ(times.lastTime("level_done;tk;" + std::to_string(i)), i * kStep) << i;
  }
}

}  // namespace
}  // namespace trakelle
