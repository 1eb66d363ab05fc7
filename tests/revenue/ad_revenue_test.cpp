/*
 * Exercises ad revenue reporting along two routes: direct calls on the shared TrakelleAdRevenue
 * module, and ad callbacks that a TKADRWrapper hands to interceptors and then to the app's own
 * delegate. An interceptor turns a callback into an event, which passes the module's impression
 * switch and the app's veto before it lands in a RecordingAdRevenueSink that the tests read back.
 * The module outlives each test, so the fixture puts its settings into a known state first. A
 * wrapper gets its owner and interceptors before setup(), which matches them by protocol. The last
 * tests cover wrapper creation by class name and the clean-up block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "RecordingAdRevenueSink.h"
#include "platform/app/Runtime.h"
#include "platform/base/Platform.h"
#include "platform/data/Value.h"
#include "request/TKSDKError.h"
#include "trakelle/TKADRCleanUpBlock.h"
#include "trakelle/TKADRDelegate.h"
#include "trakelle/TKADREvent.h"
#include "trakelle/TKADRWrapper.h"
#include "trakelle/TrakelleAdRevenue.h"
#include "trakelle/TrakelleAdRevenueDelegate.h"

namespace trakelle {
namespace {

constexpr const char* kProtocol = "TestAdsDelegate";
constexpr const char* kOtherProtocol = "OtherAdsDelegate";

// Every callback any receiver of a test saw, in the order they were seen.
struct CallLog {
  // Receivers push to both vectors in the same call, so entry i of one belongs to entry i of the
  // other. Host and interceptors share one log, which makes the order between them visible.
  std::vector<std::string> calls;
  std::vector<TKADRArguments> arguments;
};

// The app's delegate: adopts the protocols it is given and handles the callbacks named.
class HostDelegate : public TKADRCallbackReceiver {
 public:
  // The log is held by reference and must outlive the receiver. The fixture owns it, so it is
  // still there when a test's local wrappers and hosts are destroyed.
  HostDelegate(CallLog& log, std::vector<std::string> protocols, std::vector<std::string> selectors)
      : log_(log), protocols_(std::move(protocols)), selectors_(std::move(selectors)) {}
  bool conformsToProtocol(std::string_view protocol) const override {
    return std::ranges::find(protocols_, protocol) != protocols_.end();
  }
  bool respondsToSelector(std::string_view selector) const override {
    return std::ranges::find(selectors_, selector) != selectors_.end();
  }
  // The answer is fixed and differs from the interceptor's, so a test can tell from the returned
  // value who was called last.
  std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) override {
    log_.calls.push_back("host " + std::string(selector));
    log_.arguments.push_back(arguments);
    return Value("host answer");
  }

 private:
  CallLog& log_;
  std::vector<std::string> protocols_;
  std::vector<std::string> selectors_;
};

// An interceptor that reports impressions and clicks of its protocol.
class Interceptor : public TKADRDelegate {
 public:
  Interceptor(CallLog& log, std::string protocol) : log_(log), protocol_(std::move(protocol)) {}
  std::string interceptedProtocol() const override { return protocol_; }
  std::string adNetworkEventType() const override { return "banner"; }
  // Claims two selectors, so a callback such as adDidClose: goes past the interceptor straight to
  // the host.
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "adDidTrackImpression:" || selector == "adDidClick:";
  }
  // Records the call before it logs the event, so the call shows up even when the event is later
  // filtered out or vetoed.
  std::optional<Value> performSelector(std::string_view selector, const TKADRArguments& arguments) override {
    log_.calls.push_back(protocol_ + " " + std::string(selector));
    log_.arguments.push_back(arguments);
    // The first argument becomes the placement. An empty argument list gives an empty parameter
    // dictionary, as front() must not be called on an empty vector.
    const Value* placement = arguments.empty() ? nullptr : &arguments.front();
    Value::Dictionary parameters;
    if (placement) parameters["placement"] = *placement;
    // Any selector but adDidClick: is reported as an impression. That holds because
    // respondsToSelector admits just one other, so a new selector there needs its own action name
    // here.
    logEventWithName(selector == "adDidClick:" ? "DidClick" : TrakelleAdRevenue::kImpressionActionName,
                     Value(std::move(parameters)), std::nullopt);
    return Value("interceptor answer");
  }

 private:
  CallLog& log_;
  std::string protocol_;
};

// Its type string comes back as the "name" of the events its interceptors log, and in the abort
// message as [testads].
class TestWrapper : public TKADRWrapper {
 public:
  std::string AdReveueWrapperType() const override { return "testads"; }
};

// Refuses events until a test sets allow, and notes each action name before answering, so refused
// events are seen too.
class Veto : public TrakelleAdRevenueDelegate {
 public:
  bool shouldSendEvent(const TKADREvent& event) override {
    seen.push_back(event.actionName().value_or(""));
    return allow;
  }
  bool allow = false;
  std::vector<std::string> seen;
};

class AdRevenue : public ::testing::Test {
 protected:
  // start() comes before shared(), whose module the other calls need. Debug mode is on because
  // several tests look for its messages on stdout. The impression switch is set here each time
  // since one test turns it off and TearDown does not put it back.
  void SetUp() override {
    TrakelleAdRevenue::start();
    module_ = TrakelleAdRevenue::shared();
    module_->setIsDebug(true);
    module_->setIsOnlyRecordImpressionData(true);
    module_->setDelegate(nullptr);
    sink_ = RecordingAdRevenueSink::install();
  }
  // The module and the installed sink would otherwise carry debug output, a test's delegate and
  // recording over into later tests.
  void TearDown() override {
    module_->setIsDebug(false);
    module_->setDelegate(nullptr);
    RecordingAdRevenueSink::uninstall();
  }

  // A wrapper set up for `host` with interceptors of the given protocols.
  std::shared_ptr<TestWrapper> wrapperFor(const std::shared_ptr<TKADRCallbackReceiver>& host,
                                          std::vector<std::string> protocols) {
    auto wrapper = std::make_shared<TestWrapper>();
    std::vector<std::shared_ptr<TKADRDelegate>> interceptors;
    for (auto& protocol : protocols) {
      // Interceptors write to the fixture's log. They hold no network name of their own, so each
      // one is linked to the wrapper that has it.
      auto interceptor = std::make_shared<Interceptor>(log_, protocol);
      interceptor->setWrapper(wrapper);
      interceptors.push_back(interceptor);
    }
    // Owner and interceptors must be in place before setup(), which compares the host's protocols
    // with those of the interceptors; a wrapper set up earlier would have nothing to match.
    wrapper->setOwner(host);
    wrapper->setUnderlyingDelegates(std::move(interceptors));
    // Captures just what setup() prints, for tests that check which protocols were found.
    // GoogleTest allows one stdout capture at a time, so a test must not call this helper inside a
    // capture of its own.
    testing::internal::CaptureStdout();
    wrapper->setup();
    setupOutput_ = testing::internal::GetCapturedStdout();
    return wrapper;
  }

  std::shared_ptr<TrakelleAdRevenue> module_;
  std::shared_ptr<RecordingAdRevenueSink> sink_;
  CallLog log_;
  std::string setupOutput_;
};

// ---- the generic road ------------------------------------------------------------------

TEST_F(AdRevenue, GenericRoadMovesKnownParametersAndKeepsTheRestAsCustom) {
  // The four extra parameters take three ways: ad_type moves to the top level as event_type,
  // country and placement go straight into the payload, and level, which has no place of its own,
  // ends up under custom_parameters. The mediation constant is sent by its name, "ironsource".
  module_->logAdRevenueWithMonetizationNetwork(
      "testnet", TrakelleAdRevenue::kMediationIronSource, 0.0125, "EUR",
      Value(Value::Dictionary{{"country", "DE"}, {"ad_type", "banner"}, {"level", 7}, {"placement", "menu"}}));
  const auto sent = sink_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "adrevenue");
  EXPECT_EQ(
      sent[0].second,
      Value(Value::Dictionary{{"name", "adrevenue_generic"},
                              {"event_type", "banner"},
                              {"payload", Value::Dictionary{{"monetization_network", "testnet"},
                                                            {"mediation_network", "ironsource"},
                                                            {"event_revenue_currency", "EUR"},
                                                            {"event_revenue", 0.0125},
                                                            {"country", "DE"},
                                                            {"placement", "menu"},
                                                            {"custom_parameters", Value::Dictionary{{"level", 7}}}}}}));
}

// Missing, empty and unusable arguments: nothing is sent, and debug mode says which.
TEST_F(AdRevenue, GenericRoadRefusesMissingOrEmptyArguments) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::string nilLine = "Can't log AdRevenue. One of the required arguments is `nil`";
  const std::string emptyLine = "Can't log AdRevenue. One of the required arguments is an empty string";
  const std::string jsonLine = "Can't log AdRevenue. One of the arguments can't be sent as JSON";
  struct Case {
    const char* what;
    std::optional<std::string> network;
    std::uint64_t mediation;
    std::optional<double> revenue;
    std::optional<std::string> currency;
    std::string expected;
  };
  // Each row spoils one argument and keeps the others good, so the message can be traced to that
  // argument. A NaN or infinite revenue is reported in the same way as a missing one, while text
  // that is not UTF-8 gets the JSON message.
  const std::vector<Case> cases = {
      {"mediation 0", "testnet", 0, 1.0, "USD", nilLine},
      {"no revenue", "testnet", 1, std::nullopt, "USD", nilLine},
      {"NaN revenue", "testnet", 1, kNaN, "USD", nilLine},
      {"infinite revenue", "testnet", 1, std::numeric_limits<double>::infinity(), "USD", nilLine},
      {"no network", std::nullopt, 1, 1.0, "USD", nilLine},
      {"empty currency", "testnet", 1, 1.0, "", emptyLine},
      {"empty network", "", 1, 1.0, "USD", emptyLine},
      {"currency not UTF-8", "testnet", 1, 1.0, std::string("\xff\xfe"), jsonLine},
  };
  for (const auto& c : cases) {
    // Capturing per case keeps a message printed for one row from satisfying the check of the
    // next.
    testing::internal::CaptureStdout();
    module_->logAdRevenueWithMonetizationNetwork(c.network, c.mediation, c.revenue, c.currency, std::nullopt);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.expected), std::string::npos) << c.what;
  }
  // Covers every row of the table at once, and makes sure that the single event counted below
  // comes from the call that follows.
  EXPECT_TRUE(sink_->sent().empty());

  // Non-ASCII text and a negative revenue (a refund) are the network's to judge.
  module_->logAdRevenueWithMonetizationNetwork("réseau", 13, -0.5, "¥", std::nullopt);
  // The ASSERT guards the index on the next line. Mediation 13 is the last value with a name, so
  // it must come out as directMonetizationNetwork.
  ASSERT_EQ(sink_->sent().size(), 1u);
  EXPECT_EQ(*sink_->sent()[0].second.find("payload")->find("mediation_network"), Value("directMonetizationNetwork"));
}

TEST_F(AdRevenue, MediationNetworkNames) {
  // Names run from 1 to 13. 0 and 14 lie just outside and ~0ull is the largest index, so a lookup
  // without both bounds checks would fail here. The comparison is exact, mixed upper and lower
  // case included.
  const std::map<std::uint64_t, std::string> names = {{0, "Unknown"},
                                                      {1, "googleadmob"},
                                                      {2, "ironsource"},
                                                      {3, "applovinmax"},
                                                      {4, "fyber"},
                                                      {5, "appodeal"},
                                                      {6, "Admost"},
                                                      {7, "Topon"},
                                                      {8, "Tradplus"},
                                                      {9, "Yandex"},
                                                      {10, "chartboost"},
                                                      {11, "Unity"},
                                                      {12, "customMediation"},
                                                      {13, "directMonetizationNetwork"},
                                                      {14, "Unknown"},
                                                      {~0ull, "Unknown"}};
  for (const auto& [index, name] : names) EXPECT_EQ(TrakelleAdRevenue::mediationNetworkAsString(index), name) << index;
}

TEST_F(AdRevenue, GenericRoadWithoutAFacadeTellsSoInDebugMode) {
  // Replaces the fixture's sink, so the assertions must read this local one. Passing false makes
  // the ad revenue route unavailable, and this road then drops the report with a message and does
  // not fall back to an in-app event.
  auto sink = RecordingAdRevenueSink::install(false);
  testing::internal::CaptureStdout();
  module_->logAdRevenueWithMonetizationNetwork("testnet", 1, 1.0, "USD", std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Couldn't find Trakelle SDK or wrong SDK version"),
            std::string::npos);
  EXPECT_TRUE(sink->sent().empty());
}

// ---- interception ----------------------------------------------------------------------

// Each callback reaches the interceptors of the protocols the host adopts, in order, then
// the host, each with the same arguments; the answer is the host's, the last one called.
TEST_F(AdRevenue, CallbacksReachAcceptedInterceptorsThenTheHostUnchanged) {
  // The host adopts the first and third of the three intercepted protocols, so the one in the
  // middle must be left out without disturbing the order of the rest.
  auto host =
      std::make_shared<HostDelegate>(log_, std::vector<std::string>{kProtocol, "ThirdAdsDelegate"},
                                     std::vector<std::string>{"adDidTrackImpression:", "adDidClick:", "adDidClose:"});
  auto wrapper = wrapperFor(host, {kProtocol, kOtherProtocol, "ThirdAdsDelegate"});
  EXPECT_NE(setupOutput_.find("Found the right protocol: TestAdsDelegate\n"), std::string::npos);
  EXPECT_EQ(setupOutput_.find("OtherAdsDelegate"), std::string::npos);
  EXPECT_TRUE(wrapper->conformsToProtocol(kProtocol));
  EXPECT_FALSE(wrapper->conformsToProtocol(kOtherProtocol));

  const TKADRArguments arguments{Value("level-end"), Value(Value::Dictionary{{"revenue", 0.01}})};
  // The interceptors answer too, but the host comes last and its answer is returned. No
  // interceptor claims adDidClose:, so that goes to the host alone, and adDidReward:, which nobody
  // handles, gives no value.
  ASSERT_TRUE(wrapper->respondsToSelector("adDidTrackImpression:"));
  EXPECT_EQ(wrapper->performSelector("adDidTrackImpression:", arguments), Value("host answer"));
  EXPECT_EQ(wrapper->performSelector("adDidClose:", arguments), Value("host answer"));
  EXPECT_FALSE(wrapper->respondsToSelector("adDidReward:"));
  EXPECT_FALSE(wrapper->performSelector("adDidReward:", arguments));

  EXPECT_EQ(log_.calls,
            (std::vector<std::string>{"TestAdsDelegate adDidTrackImpression:", "ThirdAdsDelegate adDidTrackImpression:",
                                      "host adDidTrackImpression:", "host adDidClose:"}));
  // Four entries are compared: two interceptors and the host for the impression, and the host for
  // the close. A receiver handed changed or shortened arguments would show here.
  for (const auto& seen : log_.arguments) EXPECT_EQ(seen, arguments);
  // Two interceptors saw the impression.
  ASSERT_EQ(sink_->sent().size(), 2u);
  // The payload holds the placement alone, because the interceptor forwards the first argument and
  // ignores the revenue dictionary that follows it.
  EXPECT_EQ(sink_->sent()[0].second,
            Value(Value::Dictionary{{"name", "testads"},
                                    {"action_name", "DidTrackImpression"},
                                    {"event_type", "banner"},
                                    {"payload", Value::Dictionary{{"placement", "level-end"}}}}));
}

TEST_F(AdRevenue, HostAdoptingNoInterceptedProtocolGetsEveryCallbackAlone) {
  // The host adopts no protocol yet handles the selector. Neither interceptor is accepted, so
  // setup prints nothing and the callback still gets through without an event.
  auto host = std::make_shared<HostDelegate>(log_, std::vector<std::string>{},
                                             std::vector<std::string>{"adDidTrackImpression:"});
  auto wrapper = wrapperFor(host, {kProtocol, kOtherProtocol});
  EXPECT_EQ(setupOutput_, "");
  wrapper->performSelector("adDidTrackImpression:", {Value("menu")});
  EXPECT_EQ(log_.calls, std::vector<std::string>{"host adDidTrackImpression:"});
  EXPECT_TRUE(sink_->sent().empty());
}

// The wrapper does not keep the app's delegate alive; once it is gone the interceptors
// still report, and nothing reaches a destroyed object.
TEST_F(AdRevenue, DestroyedHostDelegateIsSkipped) {
  auto host = std::make_shared<HostDelegate>(log_, std::vector<std::string>{kProtocol},
                                             std::vector<std::string>{"adDidTrackImpression:"});
  auto wrapper = wrapperFor(host, {kProtocol});
  // Resetting the last strong reference held by the test must expire this one. If the wrapper kept
  // the host alive, the ASSERT would stop the test before the callback could prove anything.
  std::weak_ptr<HostDelegate> watched = host;
  host.reset();
  ASSERT_TRUE(watched.expired());
  // With the host gone the interceptor is the last one called, so its answer is returned.
  EXPECT_EQ(wrapper->performSelector("adDidTrackImpression:", {Value("menu")}), Value("interceptor answer"));
  EXPECT_EQ(log_.calls, std::vector<std::string>{"TestAdsDelegate adDidTrackImpression:"});
  EXPECT_EQ(sink_->sent().size(), 1u);
}

// Only impressions by default; everything once the switch is off; the app's delegate may
// veto, and one that has no opinion lets events through.
TEST_F(AdRevenue, OnlyImpressionsByDefaultAndTheDelegateVetoes) {
  auto host = std::make_shared<HostDelegate>(log_, std::vector<std::string>{kProtocol},
                                             std::vector<std::string>{"adDidClick:"});
  auto wrapper = wrapperFor(host, {kProtocol});
  // The click is delivered to interceptor and host alike, but the impression switch set by the
  // fixture keeps its event from the sink.
  wrapper->performSelector("adDidClick:", {Value("menu")});
  EXPECT_TRUE(sink_->sent().empty());
  EXPECT_EQ(log_.calls.back(), "host adDidClick:");

  module_->setIsOnlyRecordImpressionData(false);
  auto veto = std::make_shared<Veto>();
  module_->setDelegate(veto);
  testing::internal::CaptureStdout();
  wrapper->performSelector("adDidClick:", {Value("menu")});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Event: [testads] [banner] [DidClick] has been aborted"),
            std::string::npos);
  // The exact comparison also shows that the delegate was asked once for the click; the click
  // filtered earlier came before it was set.
  EXPECT_EQ(veto->seen, std::vector<std::string>{"DidClick"});
  EXPECT_TRUE(sink_->sent().empty());
  EXPECT_EQ(log_.calls.back(), "host adDidClick:");  // a veto stops the report, not the callback

  // Two more clicks follow, one allowed by the veto object and one under a plain
  // TrakelleAdRevenueDelegate with its default answer. With none sent before, the sink must hold
  // exactly 2.
  veto->allow = true;
  wrapper->performSelector("adDidClick:", {Value("menu")});
  module_->setDelegate(std::make_shared<TrakelleAdRevenueDelegate>());
  wrapper->performSelector("adDidClick:", {Value("menu")});
  EXPECT_EQ(sink_->sent().size(), 2u);
}

TEST_F(AdRevenue, InterceptedEventFallsBackToAnInAppEventWithoutAdRevenueRequests) {
  // As above, false takes the ad revenue route away, but an intercepted event is not lost: it
  // arrives as an in-app event named after the network, recorded as "event testads" where the
  // normal route records "adrevenue".
  auto sink = RecordingAdRevenueSink::install(false);
  module_->trackEvent(TKADREvent::eventWithName("testads", "DidTrackImpression", "banner", std::nullopt, std::nullopt));
  ASSERT_EQ(sink->sent().size(), 1u);
  EXPECT_EQ(sink->sent()[0].first, "event testads");
}

// The error goes as what JSON can carry; values JSON cannot carry stop the event.
TEST_F(AdRevenue, EventErrorTravelsAsDomainCodeAndDescription) {
  // The fourth argument is what comes out as "description". The two left empty here add no keys to
  // the error.
  const auto error = TKSDKError::errorWithDomain("com.testads", 3, std::nullopt, std::string("no fill"), nullptr);
  const auto event = TKADREvent::eventWithName("testads", "DidTrackImpression", std::nullopt, std::nullopt, error);
  // Event type and parameters were not given, so event_type and payload are absent and not written
  // as null.
  EXPECT_EQ(event.toDictionary(),
            Value(Value::Dictionary{
                {"name", "testads"},
                {"action_name", "DidTrackImpression"},
                {"error", Value::Dictionary{{"domain", "com.testads"}, {"code", 3}, {"description", "no fill"}}}}));
  EXPECT_EQ(
      event.toString(),
      R"({"action_name":"DidTrackImpression","error":{"code":3,"description":"no fill","domain":"com.testads"},"name":"testads"})");
  // This event is sent and the next, which carries a date, is dropped, so the count of 1 below
  // proves both.
  module_->trackEvent(event);
  module_->trackEvent(TKADREvent::eventWithName("testads", "DidTrackImpression", std::nullopt,
                                                Value(Value::Dictionary{{"at", Value::date(1)}}), std::nullopt));
  EXPECT_EQ(sink_->sent().size(), 1u);
}

TEST_F(AdRevenue, WrappersAreMadeByClassNameOnlyWhenPresent) {
  // A type without a wrapper, negative ones included, gives null and not an error, so callers have
  // to check the result.
  EXPECT_FALSE(TKADRWrapper::wrapperWithAdNetworkType(3));
  EXPECT_FALSE(TKADRWrapper::wrapperWithAdNetworkType(-1));
  // Registration lives in the runtime and not in this test, so the name is cleared first to start
  // from a known state.
  Platform::runtime().unregisterClass("TKUnityAdsWrapper");
  EXPECT_FALSE(TKADRWrapper::wrapperWithAdNetworkType(TKADRWrapper::kAdNetworkUnityAds));
  // The factory returns a TestWrapper, so "testads" below shows that the lookup by class name
  // really went through this registration. AdMob, whose class is not registered here, still gives
  // null.
  TKADRWrapper::registerWrapperClass("TKUnityAdsWrapper", [] { return std::make_shared<TestWrapper>(); });
  const auto wrapper = TKADRWrapper::wrapperWithAdNetworkType(TKADRWrapper::kAdNetworkUnityAds);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->AdReveueWrapperType(), "testads");
  EXPECT_FALSE(TKADRWrapper::wrapperWithAdNetworkType(TKADRWrapper::kAdNetworkAdMob));
  // Removes the registration for later tests. The check after it also shows that the class is
  // looked up again on each call, not remembered from the earlier success.
  Platform::runtime().unregisterClass("TKUnityAdsWrapper");
  EXPECT_FALSE(TKADRWrapper::wrapperWithAdNetworkType(TKADRWrapper::kAdNetworkUnityAds));
}

TEST(TKADRCleanUpBlockTest, RunsItsBlockOnceWhenDestroyed) {
  // Declared outside the inner scope because the block writes to it by reference while cleanUp is
  // being destroyed.
  int runs = 0;
  {
    TKADRCleanUpBlock cleanUp([&runs] { ++runs; });
  }
  { TKADRCleanUpBlock empty(nullptr); }
  // Read after both objects are gone: one run from the real block, none from the null one, which
  // must be skipped on destruction.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace trakelle
