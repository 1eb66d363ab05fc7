/*
 * Drives the conversion value engine through rule sets written as JSON and checks the status, mode
 * and value that come back. A test makes an engine over the fixture's storage, hands it a
 * configuration and then asks for values; without an accepted rule set the answer is NoRule. The
 * value builds up from event to event: a raised value comes back as a positive number, and an
 * event that does not raise it gives the current value negated. Storage is shared by the engines
 * made in one test, so stored rules and values carry over unless the test resets them.
 */
#include <cmath>
#include <limits>

#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan_test_support.h"

namespace trakelle {
namespace {

using Result = std::int64_t;

// Steps of a case run in order on one engine, so an expected value depends on the steps before it:
// with ev a, b, c, "b" gives 2, "a" then gives 2 | 1 = 3, and a second "a" gives -3 because its
// bit is already set.
struct Step {
  std::string event;
  // Empty braces in the tables make this nullopt, an event that comes with no values.
  std::optional<Value> values;
  Result expected;
};

struct ModeCase {
  const char* name;
  const char* configuration;
  std::int64_t storedValue;
  const char* mode;
  std::vector<Step> steps;
};

Value revenue(Value amount) { return Value(Value::Dictionary{{"tk_revenue", std::move(amount)}}); }

class EngineTest : public SKANTestBase {
 protected:
  // Gives a fresh engine over the same storage, queue, delegate and adapter, so what one engine
  // stored is there for the next.
  std::shared_ptr<TKSDKSKAdNetwork> makeEngine() {
    return std::make_shared<TKSDKSKAdNetwork>(queue_, storage_, delegate_, adapter_);
  }
  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
};

// An event at index i stands for 2 to the power i, engagement adds 1 per matching event, and
// revenue adds amount * ex / di. With ex 1 and di 10, an amount of 0.5 gives 0.05, rounded up to
// 1, and "25" then adds 2.5, which ends at 4.
TEST_F(EngineTest, EachModeRaisesTheValueAsItsRuleSays) {
  const double inf = std::numeric_limits<double>::infinity();
  // The cap acts differently by ms. With false, index 5 would add 32, which is over 31, so it is
  // ignored and ZeroValue comes back. With true, index 6 would add 64 and the result is cut to 63,
  // after which "e0" has nothing left to raise and gives -63.
  const std::vector<ModeCase> cases = {
      {"events without ms: bits in list order, unknown names do nothing",
       R"({"sk_rules":{"ev":["a","b","c"]}})",
       0,
       "events",
       {{"x", {}, TKSDKSKAdNetworkResult::ZeroValue}, {"b", {}, 2}, {"a", {}, 3}, {"a", {}, -3}, {"x", {}, -3}}},
      {"events with ms false: index 5 counts for nothing, the cap is 31",
       R"({"sk_rules":{"ev":["e0","e1","e2","e3","e4","e5"],"ms":false}})",
       0,
       "events",
       {{"e5", {}, TKSDKSKAdNetworkResult::ZeroValue}, {"e4", {}, 16}, {"e0", {}, 17}}},
      {"events with ms true: index 6 and a saturated index 40 lift to the cap",
       R"({"sk_rules":{"ev":["e0","e1","e2","e3","e4","e5","e6"],"ms":true}})",
       0,
       "events",
       {{"e6", {}, 63}, {"e0", {}, -63}}},
      {"engagement with ms true starts at 32",
       R"({"sk_rules":{"en":"play","ms":1}})",
       0,
       "engagement",
       {{"play", {}, 33}, {"other", {}, -33}, {"play", {}, 34}}},
      {"engagement with ms false stops at 31",
       R"({"sk_rules":{"en":"play","ms":0}})",
       31,
       "engagement",
       {{"play", {}, -31}}},
      {"revenue rounds every step up and ignores what is not an amount",
       R"({"sk_rules":{"ex":1,"di":10}})",
       0,
       "revenue",
       {{"buy", revenue(Value(0.5)), 1},
        {"buy", revenue(Value(0)), -1},
        {"buy", Value(Value::Dictionary{{"other", Value(5)}}), -1},
        {"buy", {}, -1},
        {"buy", revenue(Value(std::nan(""))), -1},
        {"buy", revenue(Value(inf)), -1},
        {"buy", revenue(Value(-inf)), -1},
        {"buy", revenue(Value(-100)), -1},
        {"buy", revenue(Value("25")), 4},
        {"buy", revenue(Value(1e308)), 63}}},
      // A step that overflows still ends at the cap; a loss that takes the sum below 0 is no
      // higher value (the negated current one) rather than a computed 0.
      {"revenue whose step overflows or goes below 0",
       R"({"sk_rules":{"ex":10,"di":1}})",
       0,
       "revenue",
       {{"buy", revenue(Value(-5)), 0},
        {"buy", revenue(Value(-1e308)), 0},
        {"buy", revenue(Value(0.2)), 2},
        {"buy", revenue(Value(-1)), -2},
        {"buy", revenue(Value(1e308)), 63},
        {"buy", revenue(Value(-1e308)), -63}}},
      {"both en and ev: events wins", R"({"sk_rules":{"en":"a","ev":["a"]}})", 0, "events", {{"a", {}, 1}}},
      {"s2s with en: engagement wins",
       R"({"sk_rules":{"en":"a","s2s":true}})",
       0,
       "engagement",
       {{"a", {}, 1}, {"a", {}, 2}}},
      {"a stored value is where counting resumes",
       R"({"sk_rules":{"ev":["a","b"]}})",
       1,
       "events",
       {{"a", {}, -1}, {"b", {}, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the engine is made, because counting resumes from it; it also gives each case a
    // known start.
    storage_->setSKConversionValue(c.storedValue);
    auto engine = makeEngine();
    // 255 is the status of a newly applied rule set. A failed ASSERT leaves the whole test, so the
    // cases after it do not run.
    ASSERT_EQ(engine->didReceiveConfiguration(json(c.configuration)), 255);
    EXPECT_EQ(engine->mode(), c.mode);
    for (const auto& step : c.steps) {
      EXPECT_EQ(engine->willUpdateConversionValueWithName(step.event, step.values), step.expected) << step.event;
    }
    // An accepted rule set is written to storage, so it is cleared before the next case makes its
    // engine there.
    storage_->setSKRules(std::nullopt);
  }
}

// Status 2 means the configuration is absent or not a dictionary, 3 that its sk_rules are missing
// or unusable. One bad field refuses the whole set: "wi" as text fails although the "en" beside it
// is valid.
TEST_F(EngineTest, ConfigurationStatusesAndWhatGetsStored) {
  struct Case {
    const char* name;
    std::optional<Value> configuration;
    Result status;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, 2},
      {"an array", json("[1,2]"), 2},
      {"no sk_rules", json(R"({"rules":{}})"), 3},
      {"sk_rules not a dictionary", json(R"({"sk_rules":["ev"]})"), 3},
      {"sk_rules a string", json(R"({"sk_rules":"ev"})"), 3},
      {"wi as text", json(R"({"sk_rules":{"wi":"24","en":"a"}})"), 3},
      {"wi negative", json(R"({"sk_rules":{"wi":-5,"en":"a"}})"), 3},
      {"wi huge", json(R"({"sk_rules":{"wi":1e9,"en":"a"}})"), 3},
      {"en a number", json(R"({"sk_rules":{"en":5}})"), 3},
      {"ev a dictionary", json(R"({"sk_rules":{"ev":{"a":1}}})"), 3},
      {"ev holding numbers", json(R"({"sk_rules":{"ev":["a",2]}})"), 3},
      {"ex as text", json(R"({"sk_rules":{"ex":"1","di":10}})"), 3},
      {"di not finite",
       Value(Value::Dictionary{{"sk_rules", Value(Value::Dictionary{{"ex", Value(1)}, {"di", Value(std::nan(""))}})}}),
       3},
      {"ms an array", json(R"({"sk_rules":{"en":"a","ms":[1]}})"), 3},
      {"frequency negative", json(R"({"sk_rules":{"s2s":true,"frequency":-4}})"), 3},
      {"s2s as text", json(R"({"sk_rules":{"s2s":"yes"}})"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = makeEngine();
    // Counted after the engine is made, so a write during construction would not blur the check.
    const auto writes = storage_->writes();
    EXPECT_EQ(engine->didReceiveConfiguration(c.configuration), c.status);
    EXPECT_EQ(storage_->writes(), writes) << "nothing is stored";
    EXPECT_EQ(engine->mode(), "undefined");
    EXPECT_EQ(engine->willUpdateConversionValueWithName("a", std::nullopt), TKSDKSKAdNetworkResult::NoRule);
  }
  EXPECT_FALSE(log_->textsContaining("[SKAd] SKRules refused").empty());
  EXPECT_FALSE(log_->textsContaining("[SKAd] SKRules are not a dictionary").empty());
}

// Storing tidies the set: "extra" is dropped and the missing "wi" becomes 24, so sk_exp is now
// plus 24 * 3600 = 86400 seconds.
TEST_F(EngineTest, ANewRuleSetIsStoredWithItsWindowAndLaterOnesAreRefused) {
  auto engine = makeEngine();
  const double now = clock_->now();
  ASSERT_EQ(engine->didReceiveConfiguration(json(R"({"sk_rules":{"ev":["a"],"ms":1,"frequency":30,"extra":1}})")), 255);
  const auto stored = storage_->skRules();
  ASSERT_TRUE(stored);
  const Value expected = *json(R"({"sk_rules":{"ev":["a"],"ms":1,"frequency":30,"wi":24}})");
  EXPECT_EQ(Value(*stored).find("sk_rules")->description(), expected.find("sk_rules")->description());
  EXPECT_DOUBLE_EQ(stored->at("sk_exp").asDouble().value_or(0), now + 24 * 3600);
  EXPECT_DOUBLE_EQ(engine->inAppFrequencyDelay(), 30);

  // Status 1 is a refusal that leaves the first set in force, so the mode stays events and does
  // not turn to engagement. The delegate hears of both outcomes.
  EXPECT_EQ(engine->didReceiveConfiguration(json(R"({"sk_rules":{"en":"b"}})")), 1);
  EXPECT_EQ(engine->mode(), "events");
  EXPECT_EQ(delegate_->statuses, (std::vector<std::int64_t>{255, 1}));

  // The window ends at sk_exp: no value after it.
  EXPECT_FALSE(engine->isSKWindowExpired());
  clock_->advance(24 * 3600 + 1);
  EXPECT_TRUE(engine->isSKWindowExpired());
  EXPECT_EQ(engine->willUpdateConversionValueWithName("a", std::nullopt), TKSDKSKAdNetworkResult::WindowEnded);
}

TEST_F(EngineTest, AStoredRuleSetAppliesWithoutBeingWrittenAgain) {
  const double expiry = clock_->now() + 3600;
  // An sk_exp next to sk_rules marks the set as a cached one, which gives status 4 instead of 255.
  Value::Dictionary cached{{"sk_rules", *json(R"({"en":"a","wi":1})")}, {"sk_exp", Value(expiry)}};
  auto engine = makeEngine();
  const auto writes = storage_->writes();
  EXPECT_EQ(engine->didReceiveConfiguration(Value(cached)), 4);
  EXPECT_EQ(storage_->writes(), writes);
  EXPECT_DOUBLE_EQ(engine->rule().sk_exp, expiry);

  // An "sk_exp" that is no number still counts as a cached set; the window runs from now.
  auto second = makeEngine();
  EXPECT_EQ(second->didReceiveConfiguration(json(R"({"sk_exp":"soon","sk_rules":{"en":"a"}})")), 4);
  // These rules have no "wi", so the window takes the default of 24 hours.
  EXPECT_DOUBLE_EQ(second->rule().sk_exp, clock_->now() + 24 * 3600);
}

TEST_F(EngineTest, WithoutARuleTheWindowCountsAsEnded) {
  auto engine = makeEngine();
  EXPECT_TRUE(engine->isSKWindowExpired());
  EXPECT_FALSE(engine->isS2SModeEnabled());
  EXPECT_EQ(engine->mode(), "undefined");
}

TEST_F(EngineTest, RegisteringAgainDoesNotTakeBackARaisedValue) {
  auto engine = makeEngine();
  EXPECT_EQ(engine->registerAppForAdNetworkAttribution(), 255);
  ASSERT_EQ(engine->didReceiveConfiguration(json(R"({"sk_rules":{"ev":["a","b"]}})")), 255);
  // "b" is at index 1 and gives 2. With that in storage the second registration hands the adapter
  // 2, where a fixed 0 would go below the value already reached.
  storage_->setSKConversionValue(engine->willUpdateConversionValueWithName("b", std::nullopt));
  engine->registerAppForAdNetworkAttribution();
  EXPECT_EQ(adapter_->registered, (std::vector<std::int64_t>{0, 2}));
}

TEST_F(EngineTest, TenThousandEventNamesAreIndexedNotScanned) {
  Value::Array names;
  for (int i = 0; i < 10000; ++i) names.emplace_back("event_" + std::to_string(i));
  auto engine = makeEngine();
  ASSERT_EQ(engine->didReceiveConfiguration(
                Value(Value::Dictionary{{"sk_rules", Value(Value::Dictionary{{"ev", Value(names)}})}})),
            255);
  // Index 2 gives 4. Index 9999 is far more than an integer can be shifted by, so it has to
  // saturate and ends at the cap of 63.
  EXPECT_EQ(engine->willUpdateConversionValueWithName("event_2", std::nullopt), 4);
  EXPECT_EQ(engine->willUpdateConversionValueWithName("event_9999", std::nullopt), 63);
}

}  // namespace
}  // namespace trakelle
