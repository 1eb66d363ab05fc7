#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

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

// One distinct name every millisecond: about 5,000 keys are inside the window at any time,
// and the table holds those and nothing more, not twice as many until a sweep comes round.
// Answers are checked on both sides of the window's edge.
TEST(EventTimes, AStreamOfDistinctNamesKeepsOnlyTheKeysInsideTheWindow) {
  constexpr double kWindow = 5;
  constexpr double kStep = 0.001;
  constexpr int kEvents = 100'000;
  const auto key = [](int i) { return "level_done;tk;{\"level\":" + std::to_string(i) + "}"; };
  const auto uptimeOf = [&](int i) { return 1000 + i * kStep; };
  TKSDKEventTimes times;
  times.record(kLaunchEventKey, 0, 1000, kWindow);
  std::size_t largest = 0;
  for (int i = 0; i < kEvents; ++i) {
    times.record(key(i), i, uptimeOf(i), kWindow);
    if (uptimeOf(i) - uptimeOf(0) > 2 * kWindow) largest = std::max(largest, times.size());
  }
  const auto inside = static_cast<std::size_t>(kWindow / kStep);
  EXPECT_LE(largest, inside + 2);  // the launch's, and one key at the window's very edge

  const double now = uptimeOf(kEvents - 1);
  for (int i = kEvents - static_cast<int>(inside) - 50; i < kEvents; ++i) {
    const auto elapsed = times.elapsed(key(i), now);
    if (now - uptimeOf(i) < kWindow) {
      ASSERT_TRUE(elapsed) << i;
      EXPECT_DOUBLE_EQ(*elapsed, now - uptimeOf(i)) << i;
    } else if (elapsed) {
      EXPECT_GE(*elapsed, kWindow) << i;
    }
  }
  EXPECT_EQ(times.lastTime(kLaunchEventKey), 0);
}

// A burst of 100,000 distinct names at once, all inside the window: none may go while they
// can still flag a recurring event. Once the window has passed, the events that follow give
// the burst's memory back, without any one of them walking the whole table.
TEST(EventTimes, ABurstOfDistinctNamesIsGivenBackOnceTheWindowHasPassed) {
  constexpr double kWindow = 5;
  constexpr int kBurst = 100'000;
  TKSDKEventTimes times;
  times.record(kLaunchEventKey, 0, 0, kWindow);
  for (int i = 0; i < kBurst; ++i) times.record("burst;tk;" + std::to_string(i), 1, 1, kWindow);
  EXPECT_EQ(times.size(), kBurst + 1u);
  EXPECT_EQ(times.elapsed("burst;tk;0", 5.5), 4.5);

  // One event every 0.1 s afterwards, starting past the burst's window: from the first one
  // on, the table shrinks with every event until only the keys inside the window are left.
  double uptime = 1 + kWindow;
  for (int i = 0; i < kBurst / 2; ++i, uptime += 0.1) {
    const std::size_t before = times.size();
    times.record("after;tk;" + std::to_string(i), uptime, uptime, kWindow);
    if (before > 52) {
      ASSERT_LT(times.size(), before) << "after " << i + 1 << " events";
    }
  }
  EXPECT_LE(times.size(), 52u);
  EXPECT_EQ(times.lastTime("burst;tk;99999"), std::nullopt);
  EXPECT_EQ(times.lastTime(kLaunchEventKey), 0);
}

// The same key again moves to the young end: a key refreshed inside the window outlives the
// ones recorded after its first time.
TEST(EventTimes, ARefreshedKeyStaysAndACopyKeepsItsOwnOrder) {
  constexpr double kWindow = 5;
  TKSDKEventTimes times;
  times.record("a;tk;", 0, 0, kWindow);
  times.record("b;tk;", 0, 1, kWindow);
  times.record("a;tk;", 0, 4, kWindow);
  times.record("c;tk;", 0, 7, kWindow);
  EXPECT_EQ(times.elapsed("b;tk;", 7), std::nullopt);
  EXPECT_EQ(times.elapsed("a;tk;", 7), 3);

  TKSDKEventTimes copy = times;
  copy.record("d;tk;", 0, 9.5, kWindow);
  EXPECT_EQ(copy.elapsed("a;tk;", 9.5), std::nullopt);
  EXPECT_EQ(copy.elapsed("c;tk;", 9.5), 2.5);
  EXPECT_EQ(times.elapsed("a;tk;", 9.5), 5.5);  // the original is untouched

  TKSDKEventTimes moved = std::move(copy);
  moved.record("e;tk;", 0, 13, kWindow);
  EXPECT_EQ(moved.elapsed("c;tk;", 13), std::nullopt);
  EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
}  // namespace trakelle
