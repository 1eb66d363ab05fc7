#include <ostream>

#include "privacy/TKSDKFrameworkLoader.h"
#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKAdNetwork.h"
#include "skan/TKSDKSKAdNetworkAttributionKitImpl.h"
#include "skan/TKSDKSKAdNetworkFactory.h"
#include "skan/TKSDKSKAdNetworkOldImpl.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkV3Impl.h"
#include "skan/TKSDKSKAdNetworkV4Impl.h"
#include "skan_test_support.h"
#include "storage/TKSDKStorageKeys.h"

namespace trakelle {
namespace {

using Call = SKAdNetwork::Call;
using KitCall = AdAttributionKit::Call;

// These four helpers build the expected platform calls. The parts a selector does not take stay
// empty, so a call made through the right selector with an extra argument still compares unequal.
Call registerCall() { return {std::string(SKAdNetwork::kRegisterSelector), {}, {}, {}}; }
Call plain(std::int64_t v) { return {std::string(SKAdNetwork::kUpdateSelector), v, {}, {}}; }
Call postback(std::int64_t v) { return {std::string(SKAdNetwork::kPostbackSelector), v, {}, {}}; }
// The defaults are what the v4 adapter sends when no coarse value or lock was asked for: coarse(5)
// means 5, "low" and an unlocked window.
Call coarse(std::int64_t v, std::string c = "low", bool lock = false) {
  return {std::string(SKAdNetwork::kPostbackCoarseSelector), v, std::move(c), lock};
}

KitCall kit(std::int64_t v, std::string c = "low", bool lock = false) {
  return {std::string(AdAttributionKit::kUpdateCall), v, std::move(c), lock, std::nullopt};
}
KitCall tagged(std::int64_t v, std::string tag, std::string c = "low", bool lock = false) {
  return {std::string(AdAttributionKit::kUpdateWithTagCall), v, std::move(c), lock, std::move(tag)};
}

}  // namespace

void PrintTo(const AdAttributionKit::Call& c, std::ostream* out) {
  *out << c.method << "(" << c.fineValue << ", " << c.coarseValue.value_or("-") << ", " << c.lockPostback << ", "
       << c.conversionTag.value_or("no tag") << ")";
}

namespace {

struct VersionCase {
  const char* version;
  const char* adapter;
  std::int64_t registration;
  std::int64_t update;
  std::vector<Call> calls;
  std::vector<KitCall> kitCalls;
  std::int64_t storedAfter;
};

// Every row runs with a re-engagement window open: only the systems with the tagged update
// may show it.
constexpr const char* kRowTag = "RE-T";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << "iOS " << c.version; }

class AdapterTest : public SKANTestBase {
 protected:
  explicit AdapterTest(std::string version = "16.4") : SKANTestBase(std::move(version)) {}
  // Asks the factory anew on each call, so a test has to change the system version or the platform
  // class before it calls this.
  std::shared_ptr<SKAdNetworkImplementation> adapter() {
    return TKSDKSKAdNetworkFactory::SKAdNetworkImplemetationWithStorage(storage_, queue_, delegate_);
  }
};

class AdapterByVersionTest : public AdapterTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  // The version goes to the base constructor because it has to be in place before the test body
  // asks for an adapter.
  AdapterByVersionTest() : AdapterTest(GetParam().version) {}
};

std::string adapterName(const SKAdNetworkImplementation& adapter) {
  if (dynamic_cast<const TKSDKSKAdNetworkAttributionKitImpl*>(&adapter)) return "both";
  if (dynamic_cast<const TKSDKSKAdNetworkV4Impl*>(&adapter)) return "v4";
  if (dynamic_cast<const TKSDKSKAdNetworkV3Impl*>(&adapter)) return "v3";
  if (dynamic_cast<const TKSDKSKAdNetworkOldImpl*>(&adapter)) return "old";
  return "?";
}

TEST_P(AdapterByVersionTest, TheSystemVersionPicksTheAdapterAndItsPlatformCall) {
  const auto& c = GetParam();
  TKSDKReengagement::remember(*storage_, kRowTag, clock_->now() + 60);
  auto chosen = adapter();
  EXPECT_EQ(adapterName(*chosen), c.adapter);
  EXPECT_EQ(chosen->registerSKAdWithConversionValue(0), c.registration);
  EXPECT_EQ(chosen->updateConversionValueWith(5, 0), c.update);
  EXPECT_EQ(Platform::skAdNetwork()->calls(), c.calls);
  EXPECT_EQ(Platform::adAttributionKit()->calls(), c.kitCalls);
  EXPECT_EQ(storage_->skConversionValue(), c.storedAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, AdapterByVersionTest,
    ::testing::Values(
        VersionCase{"13.7", "old", 255, TKSDKSKAdNetworkResult::SystemTooOld, {registerCall()}, {}, 0},
        VersionCase{"14.0", "old", 255, 5, {registerCall(), plain(5)}, {}, 5},
        VersionCase{"15.3", "old", 255, 5, {registerCall(), plain(5)}, {}, 5},
        VersionCase{"15.4", "v3", 255, 5, {postback(0), postback(5)}, {}, 5},
        VersionCase{"16.0", "v3", 255, 5, {postback(0), postback(5)}, {}, 5},
        VersionCase{"16.1.0", "v3", 255, 5, {postback(0), postback(5)}, {}, 5},
        VersionCase{"16.1.1", "v4", 0, 5, {coarse(0), coarse(5)}, {}, 5},
        VersionCase{"17.2", "v4", 0, 5, {coarse(0), coarse(5)}, {}, 5},
        VersionCase{"17.3.1", "v4", 0, 5, {coarse(0), coarse(5)}, {}, 5},
        VersionCase{"17.4", "both", 0, 5, {coarse(0), coarse(5)}, {kit(0), kit(5)}, 5},
        VersionCase{"18.0", "both", 0, 5, {coarse(0), coarse(5)}, {kit(0), kit(5)}, 5},
        VersionCase{"18.3.1", "both", 0, 5, {coarse(0), coarse(5)}, {kit(0), kit(5)}, 5},
        VersionCase{
            "18.4", "both", 0, 5, {coarse(0), coarse(5)}, {kit(0), tagged(0, kRowTag), kit(5), tagged(5, kRowTag)}, 5}),
    [](const auto& info) {
      std::string name = info.param.version;
      for (char& ch : name) ch = ch == '.' ? '_' : ch;
      return "iOS_" + name;
    });

class AdapterOn154Test : public AdapterTest {
 protected:
  AdapterOn154Test() : AdapterTest("15.4") {}
};

// The adapter must find out that the selector is gone before it does anything: with no call made,
// the value 7 must not be stored as if it had been handed over.
TEST_F(AdapterOn154Test, AMissingSelectorAnswersWithoutCallingOrStoring) {
  Platform::skAdNetwork()->removeSelector(SKAdNetwork::kPostbackSelector);
  EXPECT_EQ(adapter()->updateConversionValueWith(7, 0), TKSDKSKAdNetworkResult::SelectorMissing);
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  EXPECT_EQ(storage_->skConversionValue(), 0);
}

TEST_F(AdapterOn154Test, APlatformErrorIsStoredAndReportedAsAFailure) {
  Platform::skAdNetwork()->setCompletionError(SKAdNetwork::Error{6, "Invalid conversion value"});
  // Returns 9 although the platform will refuse it: the error comes with the completion, after the
  // return value is settled. The 1234 is carried along and comes back as the timestamp of the
  // failure.
  EXPECT_EQ(adapter()->updateConversionValueWith(9, 1234), 9);
  EXPECT_EQ(storage_->skConversionValue(), 9) << "stored when handed over, not when confirmed";
  settle();
  ASSERT_EQ(delegate_->failures.size(), 1u);
  EXPECT_EQ(delegate_->failures[0].value, 9);
  EXPECT_EQ(delegate_->failures[0].timestamp, 1234);
  EXPECT_EQ(delegate_->failures[0].code, 6);
  EXPECT_EQ(storage_->previousSKError(), "Invalid conversion value");
}

TEST_F(AdapterOn154Test, WithoutTheClassTheLoaderFallbackRunsAndFails) {
  Platform::skAdNetwork()->removeClass();
  auto chosen = adapter();
  EXPECT_EQ(chosen->registerSKAdWithConversionValue(0), 255);  // registers through an update that cannot be made
  EXPECT_EQ(chosen->updateConversionValueWith(3, 0), TKSDKSKAdNetworkResult::SelectorMissing);
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  // The two log texts show the path taken: StoreKit is loaded by hand, and the class is still not
  // found afterwards.
  EXPECT_FALSE(log_->textsContaining("Dynamically loaded library: StoreKit").empty());
  EXPECT_FALSE(log_->textsContaining("SKAdNetwork class not found").empty());
}

TEST_F(AdapterTest, WithoutStoreKitTheOldAdapterCannotRegister) {
  // Overrides the fixture's 16.4 until the end of the test. It has to come before adapter(), or
  // the factory would choose by the newer version.
  ScopedDevice old({{"systemVersion", Value("14.5")}});
  Platform::skAdNetwork()->removeClass();
  // With the framework gone as well, loading it by hand fails, and registering answers
  // NotAvailable.
  Platform::systemFrameworks()->remove("StoreKit");
  auto chosen = adapter();
  EXPECT_EQ(chosen->registerSKAdWithConversionValue(0), TKSDKSKAdNetworkResult::NotAvailable);
  EXPECT_EQ(chosen->updateConversionValueWith(3, 0), TKSDKSKAdNetworkResult::SelectorMissing);
  EXPECT_FALSE(log_->textsContaining("Failed to load library: StoreKit").empty());
}

class AdapterOn1611Test : public AdapterTest {
 protected:
  AdapterOn1611Test() : AdapterTest("16.1.1") {}
};

// Four calls give one failure and three reports. The first three meet an error, but only the value
// requested by a server message turns into a failure; the registration, the computed value and the
// later successful message become postbacks 0, 1 and 2.
TEST_F(AdapterOn1611Test, EveryCallEndsInAPlatformReportUnlessAServerValueFails) {
  auto network = Platform::skAdNetwork();
  network->setCompletionError(SKAdNetwork::Error{3, "Mismatched source app"});
  auto chosen = adapter();
  chosen->registerSKAdWithConversionValue(0);  // default value, failing: a report, not a failure
  chosen->updateConversionValueWith(4, 0);     // computed value, failing: a report
  const TKSDKSKAdNetworkS2SMessage firstWindow(json(R"({"value":6})"));
  chosen->updatePostbackConversionValueWithMessage(firstWindow, 5000, "U-1");  // requested: a failure
  // Cleared before settle(), yet the earlier calls still report their error, so each completion
  // has to keep the error that was in force when its call was made.
  network->setCompletionError(std::nullopt);
  const TKSDKSKAdNetworkS2SMessage laterWindow(
      json(R"({"value":2,"coarse_value":"high","postback_sequence_index":1,"lock":true,"next_w_time":99000})"));
  chosen->updatePostbackConversionValueWithMessage(laterWindow, 6000, "U-2");
  settle();

  ASSERT_EQ(delegate_->failures.size(), 1u);
  EXPECT_EQ(delegate_->failures[0].value, 6);
  EXPECT_EQ(delegate_->failures[0].timestamp, 5000);
  ASSERT_EQ(delegate_->postbacks.size(), 3u);
  const auto& registration = delegate_->postbacks[0];
  EXPECT_EQ(registration.errorCode, 3);
  EXPECT_EQ(registration.report.at("is_default_fine"), Value(true));
  EXPECT_EQ(registration.report.at("gcv_fine_value"), Value(0));
  const auto& later = delegate_->postbacks[2];
  EXPECT_EQ(later.uuid, "U-2");
  EXPECT_FALSE(later.errorCode);
  EXPECT_EQ(later.report.at("gcv_coarse_value"), Value("high"));
  EXPECT_EQ(later.report.at("gcv_lock_window"), Value(true));
  EXPECT_EQ(later.report.at("gcv_postback_sequence"), Value(1));
  EXPECT_EQ(later.report.at("is_default_fine"), Value(false));
  // Pins the number of entries, so a key added to or dropped from the report is noticed even
  // though only some are compared by name.
  EXPECT_EQ(later.report.size(), 12u);
  EXPECT_EQ(network->calls().back(), coarse(2, "high", true));
}

// The service's coarse value stays on the platform through a later registration (the
// service would answer the same message again, and that repeat is refused), in this run and
// the next; only the three platform values are taken back from the store.
TEST_F(AdapterOn1611Test, RegisteringAgainKeepsTheCoarseValueTheServiceSet) {
  auto network = Platform::skAdNetwork();
  auto chosen = adapter();
  chosen->registerSKAdWithConversionValue(0);
  const TKSDKSKAdNetworkS2SMessage message(json(R"({"value":9,"coarse_value":"high"})"));
  ASSERT_EQ(chosen->updatePostbackConversionValueWithMessage(message, 5000, "U-1"), 9);
  chosen->registerSKAdWithConversionValue(9);
  adapter()->registerSKAdWithConversionValue(9);
  EXPECT_EQ(network->calls(), (std::vector<Call>{coarse(0), coarse(9, "high"), coarse(9, "high"), coarse(9, "high")}));

  storage_->setString("HIGH; DROP", TKSDKStorageKey::SKAdCoarseConversionValue);
  chosen->registerSKAdWithConversionValue(9);
  EXPECT_EQ(network->calls().back(), coarse(9, "low"));
}

class AdapterOn160Test : public AdapterTest {
 protected:
  AdapterOn160Test() : AdapterTest("16.0") {}
};

// The message asks for a coarse value and a lock, but the selector used on 16.0 takes only the
// number. The call has to go out as postback(2), with the rest left behind.
TEST_F(AdapterOn160Test, ServerCoarseValuesAndLockWindowsDoNotPassBefore1611) {
  const TKSDKSKAdNetworkS2SMessage message(
      json(R"({"value":2,"coarse_value":"high","postback_sequence_index":1,"lock":true})"));
  EXPECT_EQ(adapter()->updatePostbackConversionValueWithMessage(message, 1, "U"), 2);
  EXPECT_EQ(Platform::skAdNetwork()->calls(), (std::vector<Call>{postback(2)}));
}

// ---- 17.4 and later: both frameworks in one step ------------------------------------------

struct BothCase {
  const char* name;
  const char* version;
  std::optional<SKAdNetwork::Error> skanError;
  std::optional<AdAttributionKit::Error> kitError;  // on the tagged update when there is a tag
  bool skanMissing;
  bool kitMissing;
  const char* tag;
  double requestTimestamp;
  std::int64_t result;
  // Exactly one of: a failure with this code, or a report naming these frameworks.
  std::optional<std::int64_t> failureCode;
  std::vector<std::string> frameworks;
  std::optional<std::int64_t> reportErrorCode;
  std::optional<std::int64_t> kitErrorCode;
};

void PrintTo(const BothCase& c, std::ostream* out) { *out << c.name << " on iOS " << c.version; }

class BothFrameworksTest : public AdapterTest, public ::testing::WithParamInterface<BothCase> {
 protected:
  BothFrameworksTest() : AdapterTest(GetParam().version) {}
};

const SKAdNetwork::Error kInvalidValue{6, "Invalid conversion value"};
const AdAttributionKit::Error kKitInvalidValue{AdAttributionKit::kInvalidConversionValue, "Invalid conversion value"};
const AdAttributionKit::Error kKitInvalidTag{AdAttributionKit::kInvalidConversionTag, "Invalid conversion tag"};
const std::vector<std::string> kBoth{"SKAdNetwork", "AdAttributionKit"};
const std::vector<std::string> kOnlySKAN{"SKAdNetwork"};
const std::vector<std::string> kOnlyKit{"AdAttributionKit"};

TEST_P(BothFrameworksTest, OneStepOneAnswerOneReportNamingWhoTookTheValue) {
  const auto& c = GetParam();
  auto network = Platform::skAdNetwork();
  auto kit = Platform::adAttributionKit();
  if (c.skanError) network->setCompletionError(c.skanError);
  if (c.kitError) c.tag ? kit->setTaggedCompletionError(c.kitError) : kit->setCompletionError(c.kitError);
  if (c.skanMissing) network->removeSelector(SKAdNetwork::kPostbackCoarseSelector);
  if (c.kitMissing) kit->removeFramework();
  if (c.tag) TKSDKReengagement::remember(*storage_, c.tag, clock_->now() + 60);

  EXPECT_EQ(adapter()->updateConversionValueWith(7, c.requestTimestamp), c.result);
  settle();

  const bool handedOver = c.result == 7;
  EXPECT_EQ(network->calls().size(), !c.skanMissing && handedOver ? 1u : 0u);
  // With a tag the kit gets the plain update and the tagged one.
  EXPECT_EQ(kit->calls().size(), !c.kitMissing && handedOver ? (c.tag ? 2u : 1u) : 0u);
  EXPECT_EQ(storage_->skConversionValue(), handedOver ? 7 : 0);
  if (c.failureCode) {
    ASSERT_EQ(delegate_->failures.size(), 1u);
    EXPECT_EQ(delegate_->failures[0].code, *c.failureCode);
    EXPECT_EQ(delegate_->failures[0].value, 7);
    EXPECT_TRUE(delegate_->postbacks.empty());
    return;
  }
  EXPECT_TRUE(delegate_->failures.empty());
  if (!handedOver) {
    EXPECT_TRUE(delegate_->postbacks.empty());
    return;
  }
  ASSERT_EQ(delegate_->postbacks.size(), 1u) << "one report for the step, not one per framework";
  const auto& report = delegate_->postbacks[0].report;
  Value::Array named;
  for (const auto& name : c.frameworks) named.emplace_back(name);
  EXPECT_EQ(report.at("ucv_frameworks"), Value(named));
  EXPECT_EQ(delegate_->postbacks[0].errorCode, c.reportErrorCode);
  EXPECT_EQ(report.at("gcv_fine_value"), Value(7));
  EXPECT_EQ(report.contains("aak_error_code") ? report.at("aak_error_code").asInt64() : std::nullopt, c.kitErrorCode);
  if (c.tag && !c.kitMissing) {
    EXPECT_EQ(report.at("aak_conversion_tag"), Value(c.tag));
  } else {
    EXPECT_FALSE(report.contains("aak_conversion_tag"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, BothFrameworksTest,
    ::testing::Values(
        BothCase{"BothTakeIt", "17.4", {}, {}, false, false, nullptr, 0, 7, {}, kBoth, {}, {}},
        BothCase{"KitRefusesAComputedValue",
                 "17.4",
                 {},
                 kKitInvalidValue,
                 false,
                 false,
                 nullptr,
                 0,
                 7,
                 {},
                 kOnlySKAN,
                 {},
                 1},
        BothCase{"KitRefusesARequestedValue",
                 "18.0",
                 {},
                 kKitInvalidValue,
                 false,
                 false,
                 nullptr,
                 5000,
                 7,
                 {},
                 kOnlySKAN,
                 {},
                 1},
        BothCase{"SKANRefusesARequestedValue",
                 "17.4",
                 kInvalidValue,
                 {},
                 false,
                 false,
                 nullptr,
                 5000,
                 7,
                 {},
                 kOnlyKit,
                 6,
                 {}},
        BothCase{"BothRefuseARequestedValue",
                 "17.4",
                 kInvalidValue,
                 kKitInvalidValue,
                 false,
                 false,
                 nullptr,
                 5000,
                 7,
                 6,
                 {},
                 {},
                 {}},
        BothCase{"BothRefuseAComputedValue",
                 "17.4",
                 kInvalidValue,
                 kKitInvalidValue,
                 false,
                 false,
                 nullptr,
                 0,
                 7,
                 {},
                 {},
                 6,
                 1},
        BothCase{"NoSKANCallStillReachesTheKit", "17.4", {}, {}, true, false, nullptr, 0, 7, {}, kOnlyKit, {}, {}},
        BothCase{"NoKitStillReachesSKAN", "18.0", {}, {}, false, true, "T-1", 0, 7, {}, kOnlySKAN, {}, {}},
        BothCase{"NeitherCanTakeIt",
                 "17.4",
                 {},
                 {},
                 true,
                 true,
                 nullptr,
                 0,
                 TKSDKSKAdNetworkResult::SelectorMissing,
                 {},
                 {},
                 {},
                 {}},
        BothCase{"TheKitRefusesTheTag", "18.4", {}, kKitInvalidTag, false, false, "T-1", 0, 7, {}, kBoth, {}, 4},
        BothCase{"TheTagRefusedThePlainUpdateTakesIt",
                 "18.4",
                 {},
                 kKitInvalidValue,
                 true,
                 false,
                 "T-1",
                 5000,
                 7,
                 {},
                 kOnlyKit,
                 {},
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

class ReengagementAdapterTest : public AdapterTest {
 protected:
  ReengagementAdapterTest() : AdapterTest("18.4") {}
  void SetUp() override {
    AdapterTest::SetUp();
    clock_->setNow(1800000000);
  }
};

// While a re-engagement window is open the kit gets the tagged update beside the plain one
// (the install's conversion keeps getting its values, in both frameworks); after it the
// plain update alone.
TEST_F(ReengagementAdapterTest, TheTagGoesWithEveryValueUntilItsWindowEnds) {
  auto chosen = adapter();
  TKSDKReengagement::remember(*storage_, "RE-9", clock_->now() + 3600);
  EXPECT_EQ(chosen->updateConversionValueWith(5, 0), 5);
  const TKSDKSKAdNetworkS2SMessage message(json(R"({"value":9,"coarse_value":"high","lock":true})"));
  EXPECT_EQ(chosen->updatePostbackConversionValueWithMessage(message, 5000, "U-1"), 9);
  clock_->advance(3600);
  EXPECT_EQ(chosen->updateConversionValueWith(11, 0), 11);
  EXPECT_EQ(Platform::adAttributionKit()->calls(),
            (std::vector<KitCall>{kit(5), tagged(5, "RE-9"), kit(9, "high", true), tagged(9, "RE-9", "high", true),
                                  kit(11)}));
  EXPECT_EQ(Platform::skAdNetwork()->calls(), (std::vector<Call>{coarse(5), coarse(9, "high", true), coarse(11)}));

  // Without its tagged call the kit still gets the value, untagged.
  TKSDKReengagement::remember(*storage_, "RE-10", clock_->now() + 3600);
  Platform::adAttributionKit()->removeCall(AdAttributionKit::kUpdateWithTagCall);
  chosen->updateConversionValueWith(12, 0);
  const auto calls = Platform::adAttributionKit()->calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls.back(), kit(12));
}

// Once the install's window has ended, only the re-engagement's conversion is measured.
TEST_F(ReengagementAdapterTest, AfterTheInstallWindowOnlyTheTaggedUpdateGoes) {
  auto chosen = adapter();
  TKSDKReengagement::remember(*storage_, "RE-9", clock_->now() + 3600);
  chosen->setInstallWindowOpen(false);
  EXPECT_TRUE(chosen->hasOpenReengagementWindow());
  EXPECT_EQ(chosen->updateConversionValueWith(5, 5000), 5);
  settle();
  EXPECT_EQ(Platform::adAttributionKit()->calls(), (std::vector<KitCall>{tagged(5, "RE-9")}));
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  ASSERT_EQ(delegate_->postbacks.size(), 1u);
  EXPECT_EQ(delegate_->postbacks[0].report.at("ucv_frameworks"), Value(Value::Array{Value("AdAttributionKit")}));
  clock_->advance(3600);
  EXPECT_FALSE(chosen->hasOpenReengagementWindow());
}

// A tag the framework calls unknown, expired or invalid would be refused with every later
// value: it is dropped at once and the values go plain; a passing failure keeps it.
TEST_F(ReengagementAdapterTest, ATagTheKitRefusesIsDroppedATransientErrorKeepsIt) {
  struct Case {
    std::int64_t code;
    bool dropped;
  };
  for (const auto& c :
       {Case{AdAttributionKit::kInvalidConversionTag, true}, Case{AdAttributionKit::kConversionTagNotSupported, true},
        Case{AdAttributionKit::kPostbackNotFound, true}, Case{AdAttributionKit::kUnknown, false}}) {
    SCOPED_TRACE(c.code);
    auto kitFramework = Platform::adAttributionKit();
    kitFramework->clearCalls();
    log_->clear();
    auto chosen = adapter();
    TKSDKReengagement::remember(*storage_, "RE-BAD", clock_->now() + 3600);
    kitFramework->setTaggedCompletionError(AdAttributionKit::Error{c.code, "refused"});
    chosen->updateConversionValueWith(1, 0);
    settle();
    chosen->updateConversionValueWith(2, 0);
    settle();
    const auto settings = TKSDKReengagementSettings::fromBundle(nullptr);
    EXPECT_EQ(TKSDKReengagement::liveTag(*storage_, settings).has_value(), !c.dropped);
    EXPECT_EQ(log_->textsContaining("refused the re-engagement tag").size(), c.dropped ? 1u : 0u);
    const auto calls = kitFramework->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), c.dropped ? kit(2) : tagged(2, "RE-BAD"));
  }
}

// A framework that never answers must not hold back the report of what the other took.
TEST_F(ReengagementAdapterTest, TheReportWaitsForAnAnswerOnlyUntilTheTimeOut) {
  auto kitFramework = Platform::adAttributionKit();
  kitFramework->holdCompletions(true);
  EXPECT_EQ(adapter()->updateConversionValueWith(7, 0), 7);
  settle();
  EXPECT_TRUE(delegate_->postbacks.empty()) << "SKAdNetwork has answered; the kit may still";
  clock_->advance(TKSDKSKAdNetworkAttributionKitImpl::kAnswerTimeout);
  settle();
  ASSERT_EQ(delegate_->postbacks.size(), 1u);
  const auto& report = delegate_->postbacks[0].report;
  EXPECT_EQ(report.at("ucv_frameworks"), Value(Value::Array{Value("SKAdNetwork")}));
  EXPECT_EQ(report.at("ucv_no_answer"), Value(Value::Array{Value("AdAttributionKit")}));

  // The late answer changes nothing.
  kitFramework->releaseHeldCompletions();
  settle();
  EXPECT_EQ(delegate_->postbacks.size(), 1u);
}

TEST_F(ReengagementAdapterTest, AnAnswerThatComesTwiceCountsOnce) {
  Platform::adAttributionKit()->setCompletionsRunTwice(true);
  Platform::skAdNetwork()->removeSelector(SKAdNetwork::kPostbackCoarseSelector);
  TKSDKReengagement::remember(*storage_, "RE-9", clock_->now() + 3600);
  adapter()->updateConversionValueWith(7, 0);
  settle();
  // The plain update's two answers must not stand for the tagged one's.
  Platform::adAttributionKit()->waitForCompletions();
  settle();
  ASSERT_EQ(delegate_->postbacks.size(), 1u);
  EXPECT_FALSE(delegate_->postbacks[0].report.contains("ucv_no_answer"));
  clock_->advance(TKSDKSKAdNetworkAttributionKitImpl::kAnswerTimeout);
  settle();
  EXPECT_EQ(delegate_->postbacks.size(), 1u);
}

// Both refuse a value the service asked for: the failure carries both reasons.
TEST_F(ReengagementAdapterTest, BothRefusingARequestedValueReportsBothErrors) {
  Platform::skAdNetwork()->setCompletionError(SKAdNetwork::Error{6, "skan says no"});
  Platform::adAttributionKit()->setCompletionError(AdAttributionKit::Error{1, "kit says no"});
  adapter()->updateConversionValueWith(7, 5000);
  settle();
  ASSERT_EQ(delegate_->failures.size(), 1u);
  EXPECT_EQ(delegate_->failures[0].code, 6);
  EXPECT_EQ(delegate_->failures[0].kitCode, 1);
}

TEST_F(ReengagementAdapterTest, SystemsBefore184KnowNoTag) {
  ScopedDevice older({{"systemVersion", Value("18.3")}});
  TKSDKReengagement::remember(*storage_, "RE-9", clock_->now() + 3600);
  auto chosen = adapter();
  EXPECT_FALSE(chosen->hasOpenReengagementWindow());
  chosen->updateConversionValueWith(5, 0);
  EXPECT_EQ(Platform::adAttributionKit()->calls(), (std::vector<KitCall>{kit(5)}));
}

}  // namespace
}  // namespace trakelle
