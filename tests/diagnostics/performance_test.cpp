/*
 * Checks the timing and info store of TKSDKPerformance against a manual clock, so elapsed times
 * are exact and no test sleeps. Timings from start and stop and values from setInfo are read back
 * through the same infoForKey lookup, keyed by name.
 */
#include <gtest/gtest.h>

#include "diagnostics/TKSDKPerformance.h"
#include "platform/time/Clock.h"
#include "platform/base/Platform.h"

namespace trakelle {
namespace {

class PerformanceTest : public ::testing::Test {
 protected:
  // performance_ is constructed before this runs, so the tests rely on it asking Platform for the
  // clock when a watch starts or stops.
  void SetUp() override { Platform::setClock(clock_); }
  void TearDown() override { Platform::setClock(nullptr); }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TKSDKPerformance performance_;
};

TEST_F(PerformanceTest, StopStoresWholeElapsedMilliseconds) {
  performance_.start("first_launch.net");
  clock_->advance(0.2509);
  performance_.stop("first_launch.net");
  // 0.2509 s is 250.9 ms; the fraction is cut off, not rounded up to 251.
  EXPECT_EQ(performance_.infoForKey("first_launch.net"), Value(std::int64_t{250}));
  // The watch is gone: a second stop changes nothing.
  clock_->advance(1);
  // Were the watch still running, this would store 1250.
  performance_.stop("first_launch.net");
  EXPECT_EQ(performance_.infoForKey("first_launch.net"), Value(std::int64_t{250}));
}

TEST_F(PerformanceTest, StopWithoutStartLeavesInfoUnchanged) {
  performance_.stop("gcd.net");
  EXPECT_EQ(performance_.infoForKey("gcd.net"), std::nullopt);
}

TEST_F(PerformanceTest, StartingAgainRestartsTheWatch) {
  performance_.start("ddl.net");
  clock_->advance(5);
  performance_.start("ddl.net");
  clock_->advance(0.1);
  performance_.stop("ddl.net");
  // Only the 0.1 s after the second start counts; keeping the first start would give 5100.
  EXPECT_EQ(performance_.infoForKey("ddl.net"), Value(std::int64_t{100}));
}

TEST_F(PerformanceTest, DeepLinkStatusNumbersAreStoredByName) {
  struct Case {
    Value in;
    Value stored;
  };
  for (const auto& c : std::vector<Case>{{Value(0), Value("NOT_FOUND")},
                                         {Value(1), Value("FOUND")},
                                         {Value(7), Value("ERROR")},
                                         {Value("custom"), Value("custom")}}) {
    performance_.setInfo(c.in, "ddl.status");
    EXPECT_EQ(performance_.infoForKey("ddl.status"), c.stored);
  }
  // The same 1 that becomes FOUND under ddl.status stays a number under another key.
  performance_.setInfo(Value(1), "gcd.retries");
  EXPECT_EQ(performance_.infoForKey("gcd.retries"), Value(1));
}

TEST_F(PerformanceTest, NothingRemovesAndReadAndRemoveEmptiesTheKey) {
  performance_.setInfo(Value(3), "sk_api_status");
  EXPECT_EQ(performance_.infoForKeyAndRemove("sk_api_status"), Value(3));
  EXPECT_EQ(performance_.infoForKey("sk_api_status"), std::nullopt);
  EXPECT_EQ(performance_.infoForKeyAndRemove(std::nullopt), std::nullopt);
  performance_.setInfo(Value(3), "x");
  performance_.setInfo(std::nullopt, "x");
  EXPECT_EQ(performance_.infoForKey("x"), std::nullopt);
}

}  // namespace
}  // namespace trakelle
