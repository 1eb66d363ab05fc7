/*
 * Checks a one-time guard: concurrent callers run its block once and return only after it has
 * finished, reset() allows another run, and calling the guard from inside its own block aborts the
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchOnce.h"

namespace trakelle {
namespace {

TEST(DispatchOnceTest, RunsOnceAndLateArrivalsWaitForIt) {
  DispatchOnce once;
  std::atomic<int> runs{0};
  int value = 0;  // written by the block only; every caller must see it afterwards
  constexpr int kCallers = 8;
  // Releases the threads together, so that several are likely to reach the guard while the block
  // is still running.
  std::latch start(kCallers);
  std::vector<int> seen(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      once([&] {
        ++runs;
        value = 42;
      });
      // Read without a lock: a caller let through too early could record 0 here instead of 42.
      seen[i] = value;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runs, 1);
  for (int observed : seen) EXPECT_EQ(observed, 42);
  EXPECT_TRUE(once.hasRun());
}

TEST(DispatchOnceTest, ResetRearmsTheGuard) {
  DispatchOnce once;
  int runs = 0;
  once([&] { ++runs; });
  once([&] { ++runs; });
  once.reset();
  EXPECT_FALSE(once.hasRun());
  once([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(DispatchOnceDeathTest, CallingTheGuardFromItsOwnBlockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DispatchOnce once;
        once([&] { once([] {}); });
      },
      "DispatchOnce called again from inside its own block");
}

}  // namespace
}  // namespace trakelle
