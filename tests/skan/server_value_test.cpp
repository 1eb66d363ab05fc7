/*
 * Feeds conversion value messages, as a server would send them, to the engine and checks what
 * comes out. The fixture configures an engine for server-to-server mode, and apply() pushes one
 * JSON message through it. A result is judged in up to three places: the returned number (the
 * value applied, or a code saying why not), what the recording adapter was handed, and what the
 * delegate or the rule holds afterwards. Messages within a test build on one another, since the
 * engine and its store keep state between calls, so their order matters.
 */
#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "platform/data/Format.h"
#include "skan_test_support.h"

namespace trakelle {
namespace {

class ServerValueTest : public SKANTestBase {
 protected:
  void SetUp() override {
    SKANTestBase::SetUp();
    // Built after the base SetUp, so the manual clock and fresh frameworks are already on Platform
    // when the constructor runs.
    engine_ = std::make_shared<TKSDKSKAdNetwork>(queue_, storage_, delegate_, adapter_);
    ASSERT_EQ(engine_->didReceiveConfiguration(json(R"({"sk_rules":{"s2s":true,"frequency":30}})")), 255);
    ASSERT_TRUE(engine_->isS2SModeEnabled());
  }
  std::int64_t apply(std::string_view message, std::int64_t timestamp = 1000) {
    return engine_->willUpdateConversionValueWithName("tksdk_s2s_upcv", timestamp, "UUID", json(message));
  }
  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
  std::shared_ptr<TKSDKSKAdNetwork> engine_;
};

TEST_F(ServerValueTest, FirstWindowValuesOnlyRise) {
  EXPECT_EQ(apply(R"({"value":0})"), TKSDKSKAdNetworkResult::ZeroValue);
  EXPECT_EQ(apply(R"({"value":7})"), 7);
  // A refused value comes back as the negated current one: with 7 in place, both the lower 5 and
  // the equal 7 give -7, and the adapter sees 7 once.
  EXPECT_EQ(apply(R"({"value":5})"), -7);
  EXPECT_EQ(apply(R"({"value":7})"), -7);
  EXPECT_EQ(adapter_->values, (std::vector<std::int64_t>{7}));
}

TEST_F(ServerValueTest, NotFoundChangesNothing) {
  apply(R"({"value":3,"lock":true,"next_w_time":5000000000000})");
  const double sleepUntil = engine_->rule().shouldSleepUntil;
  // The message also carries lock false, so an engine that read past "not found" would disturb the
  // sleep time set by the first message.
  EXPECT_EQ(apply(R"({"message":"not found","lock":false})"), TKSDKSKAdNetworkResult::ServerNotFound);
  EXPECT_DOUBLE_EQ(engine_->rule().shouldSleepUntil, sleepUntil);
}

TEST_F(ServerValueTest, ALockedWindowPausesRequestsAndStopsTheTimer) {
  // The clock counts seconds and next_w_time milliseconds, hence the factor of 1000; "%.0f" below
  // keeps the number free of an exponent.
  const double nextWindow = (clock_->now() + 3600) * 1000;
  const std::string message = R"({"value":4,"coarse_value":"medium","postback_sequence_index":1,"lock":true,)"
                              R"("next_w_time":)" +
                              formatString("%.0f", nextWindow) + "}";
  EXPECT_EQ(apply(message), 4);
  EXPECT_EQ(delegate_->statuses.back(), 5);
  EXPECT_FALSE(engine_->shouldUpdateS2SConversionValue());
  // One second past the 3600 that the lock lasts.
  clock_->advance(3601);
  EXPECT_TRUE(engine_->shouldUpdateS2SConversionValue());

  // The same later-window message again is not sent twice.
  EXPECT_EQ(apply(message), TKSDKSKAdNetworkResult::RepeatedMessage);
  EXPECT_EQ(adapter_->values, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(adapter_->coarseValues, (std::vector<std::string>{"medium"}));
}

TEST_F(ServerValueTest, LaterWindowsMayLowerTheValueButNeedACoarseValue) {
  EXPECT_EQ(apply(R"({"value":20})"), 20);
  EXPECT_EQ(apply(R"({"value":3,"postback_sequence_index":1})"), TKSDKSKAdNetworkResult::LaterWindowWithoutCoarse);
  // The same 3 passes once a coarse value comes with it, though 20 was applied before; in the
  // first window it would have been refused as lower.
  EXPECT_EQ(apply(R"({"value":3,"postback_sequence_index":1,"coarse_value":"low"})"), 3);
  EXPECT_EQ(engine_->rule().sk_conversion_val, 3);
}

TEST_F(ServerValueTest, ValuesThePlatformCannotTakeAreRefusedAndReported) {
  struct Case {
    const char* message;
    // What the delegate is told: 2.5 is cut to 2, text or an array becomes 0, and a bad coarse
    // value still reports its fine value.
    std::int64_t reportedValue;
  };
  const std::vector<Case> cases = {
      {R"({"value":64})", 64},
      {R"({"value":-1})", -1},
      {R"({"value":1e12})", 1000000000000},
      {R"({"value":2.5})", 2},
      {R"({"value":"abc"})", 0},
      {R"({"value":[5]})", 0},
      {R"({"value":5,"coarse_value":"extreme"})", 5},
      {R"({"value":5,"coarse_value":7})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    delegate_->failures.clear();
    EXPECT_EQ(apply(c.message), TKSDKSKAdNetworkResult::RefusedServerValue);
    // Stops the test here if nothing was reported, because the next lines index the first failure.
    ASSERT_EQ(delegate_->failures.size(), 1u);
    EXPECT_EQ(delegate_->failures[0].value, c.reportedValue);
    EXPECT_EQ(delegate_->failures[0].code, 6);
  }
  EXPECT_TRUE(adapter_->values.empty());
  EXPECT_EQ(engine_->rule().sk_conversion_val, 0);
  EXPECT_FALSE(storage_->previousS2SMessage());
}

TEST_F(ServerValueTest, ThePlatformGetsTheValueTheRuleAllows) {
  auto engine = std::make_shared<TKSDKSKAdNetwork>(queue_, storage_, delegate_, adapter_);
  // The store is shared with the engine from SetUp, so that engine's rules are cleared before this
  // one is configured.
  storage_->setSKRules(std::nullopt);
  ASSERT_EQ(engine->didReceiveConfiguration(json(R"({"sk_rules":{"s2s":1,"ms":0}})")), 255);
  // 40 is not refused as 64 is above, but this rule lowers it to 31, and both the return value and
  // the adapter show the lowered number.
  EXPECT_EQ(engine->willUpdateConversionValueWithName("x", 1, "U", json(R"({"value":40})")), 31);
  EXPECT_EQ(adapter_->values, (std::vector<std::int64_t>{31}));
}

}  // namespace
}  // namespace trakelle
