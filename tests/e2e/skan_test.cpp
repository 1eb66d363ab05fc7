#include <gtest/gtest.h>

#include <thread>

#include "facade/TKSDKFacadeAccess.h"
#include "FacadeE2E.h"
#include "SandboxSKAN.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/app/Application.h"
#include "platform/base/Platform.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/device/SKAdNetwork.h"
#include "platform/device/SystemFrameworks.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/time/ManualClock.h"
#include "skan/TKSDKSKANController.h"
#include "storage/TKSDKStorageProtocol.h"
#include "support/ScopedDevice.h"
#include "trakelle/TrakelleHost.h"
#include "trakelle/TrakelleSimulation.h"
#include "trakelle/TrakelleUserActivity.h"

namespace trakelle {
namespace {

using Call = SKAdNetwork::Call;

class SKAN : public FacadeE2E {
 protected:
  void SetUp() override {
    FacadeE2E::SetUp();
    measureSKAN_ = true;
    Platform::setSystemFrameworks(std::make_shared<SystemFrameworks>());
    Platform::setSKAdNetwork(network_);
  }
  void TearDown() override {
    FacadeE2E::TearDown();
    Platform::setSKAdNetwork(nullptr);
    Platform::setSystemFrameworks(nullptr);
  }

  // Waits (on real time: the transport is real) for `count` requests of an endpoint.
  std::vector<SandboxRequest> waitFor(SandboxEndpoint endpoint, std::size_t count) {
    // 4000 rounds of 5 ms give a request at least 20 s to arrive.
    for (int round = 0; round < 4000; ++round) {
      auto found = requests(endpoint);
      // A request counts only once the sandbox has answered it, and only the last one asked for is
      // checked. count must be at least 1, because count - 1 is used as an index.
      if (found.size() >= count && found[count - 1].answerStatus) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This marks the test as failed but does not end it, so the list returned below can be shorter
    // than count.
    ADD_FAILURE() << "fewer than " << count << " " << nameOf(endpoint) << " requests";
    return requests(endpoint);
  }

  // A configured facade whose rule set has arrived and been applied.
  std::shared_ptr<TrakelleLib> facadeWithRules() {
    auto lib = facade();
    lib->setDisableCollectASA(true);
    const auto rules = waitFor(SandboxEndpoint::SKRules, 1);
    // The rules are asked for once per process: a second test in the same process gets
    // none, which waitFor has reported; there is nothing to index then.
    if (!rules.empty()) {
      EXPECT_TRUE(rules[0].allChecksPassed()) << failedChecks(rules[0]);
    }
    waitUntilBufferIdle();
    return lib;
  }

  // Gives -1 both when the key is missing and when its value is no integer, so a test can expect
  // -1 for a request without a value.
  static std::int64_t upcv(const SandboxRequest& request) {
    const Value* value = request.bodyValue("sk_upcv");
    return value ? value->asInt64().value_or(-1) : -1;
  }

  ScopedDevice device_{{{"systemVersion", Value("16.4")}}};
  // Created with the fixture, so SetUp can install it, and new for each test, so the list of calls
  // starts empty.
  std::shared_ptr<SKAdNetwork> network_ = std::make_shared<SKAdNetwork>();
};

// The call expected for a value on the 16.4 device. "low" and false are fixed here, so each
// comparison of whole calls checks them too.
Call coarse(std::int64_t v) { return {std::string(SKAdNetwork::kPostbackCoarseSelector), v, "low", false}; }

// Rules arrive signed, the launch and the events raise the value, each higher value reaches
// the platform, and every SKAdNetwork 4 call is reported to the service.
TEST_F(SKAN, RulesFromTheServiceRaiseTheValueThatReachesThePlatform) {
  auto lib = facadeWithRules();
  lib->start();
  const auto launches = waitFor(SandboxEndpoint::FirstLaunch, 1);
  EXPECT_EQ(upcv(launches[0]), 1) << "tk_app_open is the rule set's first event";
  lib->logEvent("level_up", std::nullopt);
  lib->logEvent("unknown_event", std::nullopt);
  advance(0.4);
  const auto events = waitFor(SandboxEndpoint::InAppEvent, 2);
  EXPECT_EQ(upcv(events[0]), 3);
  EXPECT_EQ(upcv(events[1]), -1) << "no higher value, no sk_upcv";
  const Value* meta = events[0].bodyValue("meta");
  ASSERT_TRUE(meta && meta->find("skad") && meta->find("skad")->find("sk_rules"));

  network_->waitForCompletions();
  // The registration sends 0, the launch raises the value to 1 and level_up to 3. unknown_event
  // raises nothing, so there are three calls and, below, three reports.
  EXPECT_EQ(network_->calls(), (std::vector<Call>{coarse(0), coarse(1), coarse(3)}));
  const auto reports = waitFor(SandboxEndpoint::SKANErrorReport, 3);
  for (const auto& report : reports) {
    EXPECT_TRUE(report.allChecksPassed()) << failedChecks(report);
    EXPECT_EQ(bodyText(report, "subject"), "sdk-cv-skan4-success-log");
    EXPECT_EQ(bodyText(report, "skan_mode"), "events");
  }

  // The next process start carries the stored rule set and value in its launch.
  relaunch();
  facade()->start();
  const auto again = waitFor(SandboxEndpoint::Launch, 1);
  const Value* skad = again[0].bodyValue("meta") ? again[0].bodyValue("meta")->find("skad") : nullptr;
  ASSERT_TRUE(skad);
  // A missing value becomes nullopt, which differs from 3, so the check fails instead of reading
  // through a null pointer.
  EXPECT_EQ(skad->find("upcv") ? skad->find("upcv")->asInt64() : std::nullopt, 3);
  EXPECT_TRUE(again[0].bodyValue("sk_rules"));
  EXPECT_EQ(requests(SandboxEndpoint::SKRules).size(), 1u) << "a stored rule set is not fetched again";
}

// A currency is the app's own text: characters that mean something in a query reach the
// service as they were given, and the signature over the raw text still holds.
TEST_F(SKAN, TheRulesQueryCarriesTheCurrencyAsGiven) {
  // Not a rule set, so nothing is stored and every launch of the app asks again.
  sandbox().script(SandboxEndpoint::SKRules, SandboxAnswer::withStatus(404));
  const std::vector<std::string> currencies = {"E&R", "EUR+", "A=B#C%D", "EUR uid=1"};
  for (std::size_t i = 0; i < currencies.size(); ++i) {
    SCOPED_TRACE(currencies[i]);
    auto lib = facade(false);
    lib->setCurrencyCode(currencies[i]);
    lib->setTrakelleDevKey(kDevKey);
    lib->setAppleAppID(kAppId);
    const auto rules = waitFor(SandboxEndpoint::SKRules, i + 1);
    EXPECT_EQ(rules[i].queryValue("currency"), currencies[i]);
    EXPECT_EQ(rules[i].queryValue("uid").has_value(), true);
    EXPECT_TRUE(rules[i].allChecksPassed()) << failedChecks(rules[i]);
    relaunch();
  }
}

// Answers that are no usable rule set leave nothing stored; the launch reports what happened.
TEST_F(SKAN, BrokenRuleSetsAreReportedAndNotStored) {
  struct Case {
    const char* name;
    SandboxAnswer answer;
  };
  const std::vector<Case> cases = {
      {"HTML", SandboxAnswer::withStatus(200, "<html>busy</html>", "text/html")},
      {"empty", SandboxAnswer::withStatus(200, "")},
      {"server error", SandboxAnswer::withStatus(500, R"({"error":"down"})")},
      {"rules not a dictionary", SandboxSKAN::rulesAnswer("not-a-dictionary")},
      {"ev of the wrong type", SandboxAnswer::withStatus(200, R"({"sk_rules":{"ev":"level_up"}})")},
  };
  // The sandbox keeps its requests across relaunch(), so the expected number of fetches grows by
  // one with each case.
  std::size_t fetched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox().scriptNext(SandboxEndpoint::SKRules, c.answer);
    auto lib = facadeWithRules();
    EXPECT_EQ(requests(SandboxEndpoint::SKRules).size(), ++fetched) << "nothing stored: fetched again";
    EXPECT_FALSE(TKSDKFacadeAccess::state(*lib)->storage->skRules());
    lib->start();
    waitUntilBufferIdle();
    auto launches = requests(SandboxEndpoint::FirstLaunch);
    // The first case sends a first launch and the later ones ordinary launches. Putting the
    // ordinary ones behind it makes back() the launch of the current case.
    for (auto& launch : requests(SandboxEndpoint::Launch)) launches.push_back(std::move(launch));
    ASSERT_FALSE(launches.empty());
    const Value* meta = launches.back().bodyValue("meta");
    const Value* status = meta && meta->find("skad") ? meta->find("skad")->find("api_status") : nullptr;
    ASSERT_TRUE(status) << "the launch reports the rules request";
    EXPECT_TRUE(status->find("statusCode"));
    const Value* applied = status->find("status");
    // The five cases fail at different stages, so either an error or status 3 is accepted.
    EXPECT_TRUE(status->find("error") || (applied && applied->asInt64() == 3)) << status->description();
    sandbox().clearScripts();
    relaunch();
  }
}

// In server-to-server mode the values come from the service on launch, background entry and
// the timer, which stops with the app.
TEST_F(SKAN, ServerValuesFollowLaunchBackgroundAndTimer) {
  sandbox().script(SandboxEndpoint::SKRules, SandboxSKAN::rulesAnswer("s2s"));
  sandbox().scriptNext(SandboxEndpoint::ConversionValue,
                       SandboxAnswer::withStatus(200, SandboxSKAN::conversionValue(5)));
  auto lib = facadeWithRules();
  lib->start();
  auto values = waitFor(SandboxEndpoint::ConversionValue, 1);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values[0].queryValue("trigger"), "fg");
  waitUntilBufferIdle();
  network_->waitForCompletions();
  EXPECT_EQ(network_->calls().back(), coarse(5));
  EXPECT_EQ(TKSDKFacadeAccess::state(*lib)->storage->SKPreviousUpdateConversionValueStatus(), "5");

  advance(2);
  Application::shared().didEnterBackground();
  values = waitFor(SandboxEndpoint::ConversionValue, 2);
  EXPECT_EQ(values[1].queryValue("trigger"), "bg");
  EXPECT_EQ(values[1].queryValue("prev_update_value"), "5");
  EXPECT_EQ(values[1].queryValue("prev_response_code"), "200");
  EXPECT_EQ(values[1].queryValue("session_length"), "2");

  advance(3600);
  values = waitFor(SandboxEndpoint::ConversionValue, 3);
  EXPECT_EQ(values[2].queryValue("trigger"), "timer");
  for (const auto& value : values) EXPECT_TRUE(value.allChecksPassed()) << failedChecks(value);

  const auto skan = std::dynamic_pointer_cast<TKSDKSKANController>(TKSDKFacadeAccess::state(*lib)->components.skan);
  ASSERT_TRUE(skan && skan->SKANTimer());
  Application::shared().willTerminate();
  settle();
  EXPECT_FALSE(skan->SKANTimer());
  advance(7200);
  settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(requests(SandboxEndpoint::ConversionValue).size(), 3u) << "the timer stops with the app";
}

// Background time may run out while the background value request is in flight: the task
// is ended once, whichever of the two comes first, and the answer is still applied.
TEST_F(SKAN, BackgroundTimeRunningOutDuringTheValueRequestEndsTheTaskOnce) {
  sandbox().script(SandboxEndpoint::SKRules, SandboxSKAN::rulesAnswer("s2s"));
  sandbox().scriptNext(SandboxEndpoint::ConversionValue,
                       SandboxAnswer::withStatus(200, SandboxSKAN::conversionValue(5)));
  auto lib = facadeWithRules();
  lib->start();
  waitFor(SandboxEndpoint::ConversionValue, 1);
  waitUntilBufferIdle();
  auto& app = Application::shared();
  const std::size_t tasksBefore = app.backgroundTaskCount();

  auto gate = std::make_shared<SandboxGate>();
  sandbox().scriptNext(SandboxEndpoint::ConversionValue,
                       SandboxAnswer::withStatus(200, SandboxSKAN::conversionValue(7)).heldBy(gate));
  advance(2);
  app.didEnterBackground();
  for (int round = 0; round < 4000 && requests(SandboxEndpoint::ConversionValue).size() < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the request travels on real time
  }
  ASSERT_EQ(requests(SandboxEndpoint::ConversionValue).size(), 2u);
  EXPECT_GT(app.backgroundTaskCount(), tasksBefore);
  // The answer and the expiration race on purpose.
  gate->open();
  app.expireBackgroundTasks();
  waitFor(SandboxEndpoint::ConversionValue, 2);
  auto& storage = *TKSDKFacadeAccess::state(*lib)->storage;
  for (int round = 0; round < 4000 && storage.SKPreviousUpdateConversionValueStatus() != "7"; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the answer travels on real time
    settle();
  }
  DispatchQueue::main()->sync([] {});
  settle();
  EXPECT_EQ(storage.SKPreviousUpdateConversionValueStatus(), "7");
  EXPECT_EQ(app.backgroundTaskCount(), 0u);
  network_->waitForCompletions();
  EXPECT_EQ(network_->calls().back(), coarse(7));
}

// Server answers that are no usable value change nothing but the remembered status; a value
// outside the fine range is refused and reported instead of reaching the platform.
TEST_F(SKAN, UnusableServerValuesAreRefused) {
  sandbox().script(SandboxEndpoint::SKRules, SandboxSKAN::rulesAnswer("s2s"));
  sandbox().scriptNext(SandboxEndpoint::ConversionValue,
                       SandboxAnswer::withStatus(200, "<html>busy</html>", "text/html"));
  sandbox().scriptNext(SandboxEndpoint::ConversionValue,
                       SandboxAnswer::withStatus(200, SandboxSKAN::conversionValue(99)));
  auto lib = facadeWithRules();
  auto& storage = *TKSDKFacadeAccess::state(*lib)->storage;
  lib->start();
  waitFor(SandboxEndpoint::ConversionValue, 1);
  waitUntilBufferIdle();
  EXPECT_EQ(storage.previousResponseStatusCode(), 200);
  EXPECT_FALSE(storage.SKPreviousUpdateConversionValueStatus());

  advance(2);
  Application::shared().didEnterBackground();
  waitFor(SandboxEndpoint::ConversionValue, 2);
  const auto reports = waitFor(SandboxEndpoint::SKANErrorReport, 2);  // the registration's, then the refusal
  const auto& refusal = reports.back();
  EXPECT_TRUE(refusal.allChecksPassed()) << failedChecks(refusal);
  EXPECT_EQ(bodyText(refusal, "error_name"), "invalidConversionValue");
  EXPECT_EQ(refusal.bodyValue("conversion_value") ? refusal.bodyValue("conversion_value")->asInt64() : std::nullopt,
            99);
  settle();
  EXPECT_EQ(storage.SKPreviousUpdateConversionValueStatus(), "-10011");
  EXPECT_EQ(storage.skConversionValue(), 0);
  network_->waitForCompletions();
  EXPECT_EQ(network_->calls(), (std::vector<Call>{coarse(0)})) << "only the registration reached the platform";
}

// The timer ends with the measurement window (72 hours in the s2s rule set).
TEST_F(SKAN, TheTimerEndsWithTheWindow) {
  sandbox().script(SandboxEndpoint::SKRules, SandboxSKAN::rulesAnswer("s2s"));
  auto lib = facadeWithRules();
  const auto skan = std::dynamic_pointer_cast<TKSDKSKANController>(TKSDKFacadeAccess::state(*lib)->components.skan);
  // The timer runs as soon as the rules are applied; this test never calls start().
  ASSERT_TRUE(skan && skan->SKANTimer());
  // One jump of 259,201 s, a second past the window, so the clock passes the end without stopping
  // at the hours between.
  advance(72 * 3600 + 1);
  settle();
  EXPECT_FALSE(skan->SKANTimer());
  EXPECT_TRUE(requests(SandboxEndpoint::ConversionValue).empty());
}

// The base's 16.4 device is already in place when this constructor runs, so 15.4 is laid over it.
// Members go in reverse order, so this device is removed before the base's.
class SKANOn154 : public SKAN {
 protected:
  SKANOn154() { device_154_ = std::make_unique<ScopedDevice>(Value::Dictionary{{"systemVersion", Value("15.4")}}); }
  std::unique_ptr<ScopedDevice> device_154_;
};

// A value the platform refuses is stored for the next launch and reported; error 10 is not.
TEST_F(SKANOn154, PlatformErrorsBecomeReports) {
  // Set before the facade exists, so even its first platform call completes with the error. It
  // holds until it is replaced below.
  network_->setCompletionError(SKAdNetwork::Error{6, "Conversion value refused"});
  auto lib = facadeWithRules();
  lib->start();
  waitFor(SandboxEndpoint::FirstLaunch, 1);
  const auto reports = waitFor(SandboxEndpoint::SKANErrorReport, 1);
  EXPECT_TRUE(reports[0].allChecksPassed()) << failedChecks(reports[0]);
  EXPECT_EQ(bodyText(reports[0], "subject"), "sdk-cv-error-log");
  EXPECT_EQ(bodyText(reports[0], "error_name"), "invalidConversionValue");
  // The number of reports so far is taken as a baseline, because only its growth matters after the
  // switch to error 10.
  const std::size_t sent = requests(SandboxEndpoint::SKANErrorReport).size();

  network_->setCompletionError(SKAdNetwork::Error{10, "Unknown"});
  lib->logEvent("level_up", std::nullopt);
  advance(0.4);
  waitFor(SandboxEndpoint::InAppEvent, 1);
  network_->waitForCompletions();
  settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(requests(SandboxEndpoint::SKANErrorReport).size(), sent);
  // Error 10 is still stored for the next launch; only its report is left out.
  EXPECT_EQ(TKSDKFacadeAccess::state(*lib)->storage->previousSKError(), "Unknown");
}

class SKANOn184 : public SKAN {
 protected:
  SKANOn184() { device_184_ = std::make_unique<ScopedDevice>(Value::Dictionary{{"systemVersion", Value("18.4")}}); }
  void SetUp() override {
    SKAN::SetUp();
    Platform::setAdAttributionKit(kit_);
  }
  void TearDown() override {
    SKAN::TearDown();
    Platform::setAdAttributionKit(nullptr);
  }
  std::unique_ptr<ScopedDevice> device_184_;
  std::shared_ptr<AdAttributionKit> kit_ = std::make_shared<AdAttributionKit>();
};

// The app is brought back by a re-engagement universal link: the values after it go to
// AdAttributionKit with the link's tag, and the reports say so.
TEST_F(SKANOn184, AReengagementLinkTagsTheValuesThatFollow) {
  auto lib = facadeWithRules();
  lib->start();
  waitFor(SandboxEndpoint::FirstLaunch, 1);
  lib->continueUserActivity(
      {TrakelleUserActivity::kActivityTypeBrowsingWeb,
       std::string("https://game.example.com/back?AdAttributionKitReengagementOpen=RE-7"), std::nullopt},
      nullptr);
  lib->logEvent("level_up", std::nullopt);
  advance(0.4);
  waitFor(SandboxEndpoint::InAppEvent, 1);
  const auto reports = waitFor(SandboxEndpoint::SKANErrorReport, 3);
  kit_->waitForCompletions();
  using KitCall = AdAttributionKit::Call;
  EXPECT_EQ(kit_->calls(), (std::vector<KitCall>{
                               {std::string(AdAttributionKit::kUpdateCall), 0, "low", false, std::nullopt},
                               {std::string(AdAttributionKit::kUpdateCall), 1, "low", false, std::nullopt},
                               {std::string(AdAttributionKit::kUpdateCall), 3, "low", false, std::nullopt},
                               {std::string(AdAttributionKit::kUpdateWithTagCall), 3, "low", false, "RE-7"},
                           }));
  EXPECT_EQ(network_->calls(), (std::vector<Call>{coarse(0), coarse(1), coarse(3)}));
  // The host's listing tells a tag from none, whatever the tag's text.
  const auto listed = TrakelleSimulation::skAdNetworkCalls();
  ASSERT_FALSE(listed.empty());
  EXPECT_TRUE(listed.back().ends_with(" tag=\"RE-7\"")) << listed.back();
  EXPECT_TRUE(listed[listed.size() - 2].ends_with(" tag=-")) << listed[listed.size() - 2];
  for (const auto& report : reports) EXPECT_TRUE(report.allChecksPassed()) << failedChecks(report);
  EXPECT_EQ(bodyText(reports.back(), "aak_conversion_tag"), "RE-7");
}

}  // namespace
}  // namespace trakelle
