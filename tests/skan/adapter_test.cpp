#include <ostream>

#include "privacy/TKSDKFrameworkLoader.h"
#include "skan/TKSDKSKAdNetwork.h"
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

Call registerCall() { return {std::string(SKAdNetwork::kRegisterSelector), {}, {}, {}}; }
Call plain(std::int64_t v) { return {std::string(SKAdNetwork::kUpdateSelector), v, {}, {}}; }
Call postback(std::int64_t v) { return {std::string(SKAdNetwork::kPostbackSelector), v, {}, {}}; }
Call coarse(std::int64_t v, std::string c = "low", bool lock = false) {
  return {std::string(SKAdNetwork::kPostbackCoarseSelector), v, std::move(c), lock};
}

struct VersionCase {
  const char* version;
  const char* adapter;
  std::int64_t registration;
  std::int64_t update;
  std::vector<Call> calls;
  std::int64_t storedAfter;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << "iOS " << c.version; }

class AdapterTest : public SKANTestBase {
 protected:
  explicit AdapterTest(std::string version = "16.4") : SKANTestBase(std::move(version)) {}
  std::shared_ptr<SKAdNetworkImplementation> adapter() {
    return TKSDKSKAdNetworkFactory::SKAdNetworkImplemetationWithStorage(storage_, queue_, delegate_);
  }
};

class AdapterByVersionTest : public AdapterTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  AdapterByVersionTest() : AdapterTest(GetParam().version) {}
};

std::string adapterName(const SKAdNetworkImplementation& adapter) {
  if (dynamic_cast<const TKSDKSKAdNetworkV4Impl*>(&adapter)) return "v4";
  if (dynamic_cast<const TKSDKSKAdNetworkV3Impl*>(&adapter)) return "v3";
  if (dynamic_cast<const TKSDKSKAdNetworkOldImpl*>(&adapter)) return "old";
  return "?";
}

TEST_P(AdapterByVersionTest, TheSystemVersionPicksTheAdapterAndItsPlatformCall) {
  const auto& c = GetParam();
  auto chosen = adapter();
  EXPECT_EQ(adapterName(*chosen), c.adapter);
  EXPECT_EQ(chosen->registerSKAdWithConversionValue(0), c.registration);
  EXPECT_EQ(chosen->updateConversionValueWith(5, 0), c.update);
  EXPECT_EQ(Platform::skAdNetwork()->calls(), c.calls);
  EXPECT_EQ(storage_->skConversionValue(), c.storedAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, AdapterByVersionTest,
    ::testing::Values(VersionCase{"13.7", "old", 255, TKSDKSKAdNetworkResult::SystemTooOld, {registerCall()}, 0},
                      VersionCase{"14.0", "old", 255, 5, {registerCall(), plain(5)}, 5},
                      VersionCase{"15.3", "old", 255, 5, {registerCall(), plain(5)}, 5},
                      VersionCase{"15.4", "v3", 255, 5, {postback(0), postback(5)}, 5},
                      VersionCase{"16.0", "v3", 255, 5, {postback(0), postback(5)}, 5},
                      VersionCase{"16.1.0", "v3", 255, 5, {postback(0), postback(5)}, 5},
                      VersionCase{"16.1.1", "v4", 0, 5, {coarse(0), coarse(5)}, 5},
                      VersionCase{"17.2", "v4", 0, 5, {coarse(0), coarse(5)}, 5}),
    [](const auto& info) {
      std::string name = info.param.version;
      for (char& ch : name) ch = ch == '.' ? '_' : ch;
      return "iOS_" + name;
    });

class AdapterOn154Test : public AdapterTest {
 protected:
  AdapterOn154Test() : AdapterTest("15.4") {}
};

TEST_F(AdapterOn154Test, AMissingSelectorAnswersWithoutCallingOrStoring) {
  Platform::skAdNetwork()->removeSelector(SKAdNetwork::kPostbackSelector);
  EXPECT_EQ(adapter()->updateConversionValueWith(7, 0), TKSDKSKAdNetworkResult::SelectorMissing);
  EXPECT_TRUE(Platform::skAdNetwork()->calls().empty());
  EXPECT_EQ(storage_->skConversionValue(), 0);
}

TEST_F(AdapterOn154Test, APlatformErrorIsStoredAndReportedAsAFailure) {
  Platform::skAdNetwork()->setCompletionError(SKAdNetwork::Error{6, "Invalid conversion value"});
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
  EXPECT_FALSE(log_->textsContaining("Dynamically loaded library: StoreKit").empty());
  EXPECT_FALSE(log_->textsContaining("SKAdNetwork class not found").empty());
}

TEST_F(AdapterTest, WithoutStoreKitTheOldAdapterCannotRegister) {
  ScopedDevice old({{"systemVersion", Value("14.5")}});
  Platform::skAdNetwork()->removeClass();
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

TEST_F(AdapterOn1611Test, EveryCallEndsInAPlatformReportUnlessAServerValueFails) {
  auto network = Platform::skAdNetwork();
  network->setCompletionError(SKAdNetwork::Error{3, "Mismatched source app"});
  auto chosen = adapter();
  chosen->registerSKAdWithConversionValue(0);  // default value, failing: a report, not a failure
  chosen->updateConversionValueWith(4, 0);     // computed value, failing: a report
  const TKSDKSKAdNetworkS2SMessage firstWindow(json(R"({"value":6})"));
  chosen->updatePostbackConversionValueWithMessage(firstWindow, 5000, "U-1");  // requested: a failure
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

TEST_F(AdapterOn160Test, ServerCoarseValuesAndLockWindowsDoNotPassBefore1611) {
  const TKSDKSKAdNetworkS2SMessage message(
      json(R"({"value":2,"coarse_value":"high","postback_sequence_index":1,"lock":true})"));
  EXPECT_EQ(adapter()->updatePostbackConversionValueWithMessage(message, 1, "U"), 2);
  EXPECT_EQ(Platform::skAdNetwork()->calls(), (std::vector<Call>{postback(2)}));
}

}  // namespace
}  // namespace trakelle
