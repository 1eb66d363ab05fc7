/*
 * Checks the bodies of the reports on conversion values and the firing of the repeating timer,
 * both on the fixture's clock. The report tests build a report from fixed arguments and a platform
 * error, or none, and compare keys of its dictionary. The timer test moves the clock and then
 * drains the queue before it looks at the count, because the block runs on that queue.
 */
#include <cmath>

#include "platform/dispatch/DispatchQueue.h"
#include "skan/TKSDKSKANErrorReport.h"
#include "skan/TKSDKSKANMonitoringReport.h"
#include "skan/TKSDKTimer.h"
#include "skan_test_support.h"

namespace trakelle {
namespace {

TKSDKError platformError(std::int64_t code) {
  return TKSDKError::errorWithDomain(SKAdNetwork::kErrorDomain, code, std::nullopt, "platform says no", nullptr);
}

class ReportTest : public SKANTestBase {
 protected:
  void SetUp() override {
    SKANTestBase::SetUp();
    // The fraction shows how the timestamp is made whole: 1700000000.6 is rounded to 1700000001,
    // where cutting it off would give 1700000000.
    clock_->setNow(1700000000.6);
  }
};

TEST_F(ReportTest, FailureReportsNameThePlatformError) {
  struct Case {
    std::int64_t code;
    const char* name;
  };
  // Codes without a name, here 42 and -1, become unhandled_error, while error_code keeps the
  // number as it came.
  for (const auto& c : std::vector<Case>{{0, "impressionMissingRequiredValue"},
                                         {6, "invalidConversionValue"},
                                         {10, "unknown"},
                                         {42, "unhandled_error"},
                                         {-1, "unhandled_error"}}) {
    const TKSDKSKANErrorReport report(12, 1700000000123.0, "events", "2026-12-01_101010+0000", "UID-1", "123", "6.14.3",
                                      "16.4", platformError(c.code));
    const auto body = report.dictionary();
    EXPECT_EQ(body.at("error_name"), Value(c.name)) << c.code;
    EXPECT_EQ(body.at("error_code"), Value(c.code));
    EXPECT_EQ(body.at("subject"), Value("sdk-cv-error-log"));
    EXPECT_EQ(body.at("conversion_value"), Value(12));
    EXPECT_EQ(body.at("app_id"), Value("id123"));
    EXPECT_EQ(body.at("timestamp"), Value(std::int64_t{1700000001})) << "whole seconds";
    EXPECT_EQ(body.at("cv_req_device_ts"), Value(1700000000123.0)) << "milliseconds";
    // The exact size catches a key added or lost, so a new field in the report needs this count
    // changed.
    EXPECT_EQ(body.size(), 13u);
  }
}

TEST_F(ReportTest, MonitoringReportsCarryThePlatformReportOnTop) {
  // The report is also given "s2s" as its own argument; skan_mode in this dictionary has to win
  // over it.
  const Value::Dictionary platformReport{
      {"gcv_fine_value", Value(3)}, {"is_default_fine", Value(true)}, {"skan_mode", Value("overridden")}};
  const TKSDKSKANMonitoringReport success(platformReport, "UUID-1", 0, "s2s", "date", "UID", "123", "6.14.3", "17.0",
                                          std::nullopt);
  auto body = success.dictionary();
  EXPECT_EQ(body.at("subject"), Value("sdk-cv-skan4-success-log"));
  EXPECT_EQ(body.at("gcv_transaction_id"), Value("UUID-1"));
  EXPECT_EQ(body.at("gcv_fine_value"), Value(3));
  EXPECT_EQ(body.at("skan_mode"), Value("overridden"));
  EXPECT_FALSE(body.contains("error_name"));
  EXPECT_FALSE(body.contains("conversion_value"));

  // The error is what turns the subject into the error log and adds error_name.
  const TKSDKSKANMonitoringReport failure(platformReport, "UUID-2", 0, "s2s", "date", "UID", "123", "6.14.3", "17.0",
                                          platformError(3));
  body = failure.dictionary();
  EXPECT_EQ(body.at("subject"), Value("sdk-cv-skan4-error-log"));
  EXPECT_EQ(body.at("error_name"), Value("mismatchedSourceAppId"));
}

class TimerTest : public SKANTestBase {};

TEST_F(TimerTest, FiresEveryIntervalOnTheClockUntilCancelled) {
  int fires = 0;
  auto timer = TKSDKTimer::timerWithBlock([&fires] { ++fires; }, queue_, 10, "SKAN Timer");
  ASSERT_TRUE(timer);
  clock_->advance(30);
  queue_->sync([] {});
  EXPECT_EQ(fires, 0) << "made suspended";
  timer->resume();
  // The interval counts from resume, not from when the timer was made: 9 seconds give nothing and
  // the tenth fires.
  clock_->advance(9);
  queue_->sync([] {});
  EXPECT_EQ(fires, 0);
  clock_->advance(1);
  clock_->advance(10);
  queue_->sync([] {});
  EXPECT_EQ(fires, 2);
  timer->suspend();
  // Five intervals pass while suspended and are not made up for: after resume, 10 seconds add a
  // single fire.
  clock_->advance(50);
  queue_->sync([] {});
  EXPECT_EQ(fires, 2);
  timer->resume();
  clock_->advance(10);
  queue_->sync([] {});
  EXPECT_EQ(fires, 3);
  timer->cancel();
  clock_->advance(100);
  queue_->sync([] {});
  EXPECT_EQ(fires, 3);
}

// NaN needs care of its own, since an ordered comparison with it is false and a plain "interval <
// 4" would let it through.
TEST_F(TimerTest, AnIntervalBelowFourSecondsMakesNoTimer) {
  EXPECT_FALSE(TKSDKTimer::timerWithBlock([] {}, queue_, 3, "SKAN Timer"));
  EXPECT_FALSE(TKSDKTimer::timerWithBlock([] {}, queue_, std::nan(""), "SKAN Timer"));
  EXPECT_FALSE(log_->textsContaining("SKAN TIMER EXCEPTION").empty());
}

}  // namespace
}  // namespace trakelle
