#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "facade/TKSDKFacadeAccess.h"
#include "FacadeE2E.h"
#include "facade/TKSDKFacadeState.h"
#include "platform/base/Platform.h"
#include "platform/storage/Container.h"
#include "platform/storage/UserDefaults.h"
#include "platform/time/ManualClock.h"
#include "privacy/TKDMAService.h"
#include "storage/TKSDKKeychainProtocol.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

class Privacy : public FacadeE2E {
 protected:
  // Waits (on real time: the transport is real) until the sandbox holds `count` requests of
  // the endpoint.
  bool waitFor(SandboxEndpoint endpoint, std::size_t count) {
    // A request to another endpoint also ends the inner wait, so each arrival leads to a new count
    // for this endpoint. The 20 seconds limit each such wait, not the whole call.
    while (requests(endpoint).size() < count) {
      if (!sandbox().waitForRequests(sandbox().requestCount() + 1, std::chrono::seconds(20))) return false;
    }
    return true;
  }
  // Names the recorded requests in order, so that a failed wait shows what arrived instead.
  std::string endpoints() {
    std::string out;
    for (const auto& request : sandbox().requests()) out += std::string(nameOf(request.endpoint)) + "; ";
    return out;
  }
};

// Built with the TCF v2 core-segment encoding: CMP 300 version 2, policy version 4.
constexpr const char* kTCString = "CPXegUAPXegUAEsACBENCWEgAPLAAELAAAYgAGMEQAIAIAA";

// Null, a non-dictionary or a missing key all give null, so lookups can be nested, as in
// entry(entry(meta, "api"), key). The result points into the dictionary passed in and must not
// outlive the request that holds it.
const Value* entry(const Value* dictionary, std::string_view key) {
  if (dictionary == nullptr || !dictionary->isDictionary()) return nullptr;
  const auto& entries = *dictionary->getIf<Value::Dictionary>();
  const auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

// The consent platform's values, the filter and the partner data reach the first launch;
// the event carries consent and filter but not the partner data, and the refused partner
// is reported once, with the launch.
TEST_F(Privacy, ConsentFilterAndPartnerDataInLaunchAndEvent) {
  auto defaults = Platform::standardUserDefaults();
  defaults->setInteger(300, TKDMAService::kCmpSdkIDKey);
  defaults->setInteger(2, TKDMAService::kCmpSdkVersionKey);
  defaults->setInteger(4, TKDMAService::kPolicyVersionKey);
  defaults->setInteger(1, TKDMAService::kGdprAppliesKey);
  defaults->setString(kTCString, TKDMAService::kTCStringKey);

  auto lib = facade();
  lib->enableTCFDataCollection(true);
  lib->setConsentData(TrakelleConsent::forGDPRUser(true, false));
  // Names of any script are partners too; the service reads them lower-cased.
  lib->setSharingFilter(std::vector<std::string>{"Partner_A", "Caf\u00c9", "\u7f51\u7edc", "bad-id"});
  lib->setPartnerDataWithPartnerId("partner_a", Value(Value::Dictionary{{"level", 3}}));
  lib->setPartnerDataWithPartnerId("partner_b", Value(Value::Dictionary{{"blob", std::string(1001, 'x')}}));
  const std::vector<std::string> filter{"partner_a", "caf\u00e9", "\u7f51\u7edc"};
  EXPECT_EQ(lib->sharingFilter(), filter);
  lib->start();
  lib->logEvent("level_done", std::nullopt);
  advance(0.4);

  ASSERT_TRUE(waitFor(SandboxEndpoint::InAppEvent, 1)) << endpoints();
  const auto launch = requests(SandboxEndpoint::FirstLaunch).at(0);
  const auto event = requests(SandboxEndpoint::InAppEvent).at(0);
  for (const auto* request : {&launch, &event}) {
    EXPECT_TRUE(request->allChecksPassed()) << failedChecks(*request);
    EXPECT_TRUE(request->passed("consent_data"));
    EXPECT_TRUE(request->passed("sharing_filter"));
    const Value* tcf = entry(request->bodyValue("consent_data"), "tcf");
    ASSERT_TRUE(tcf);
    EXPECT_EQ(*entry(tcf, "tcstring"), Value(kTCString));
    EXPECT_EQ(*entry(tcf, "cmp_sdk_id"), Value(300));
    EXPECT_EQ(*entry(request->bodyValue("consent_data"), "manual"),
              Value(Value::Dictionary{
                  {"gdpr_applies", true}, {"ad_user_data_enabled", true}, {"ad_personalization_enabled", false}}));
    EXPECT_EQ(*request->bodyValue("sharing_filter"), Value(Value::Array(filter.begin(), filter.end())));
  }
  EXPECT_EQ(*launch.bodyValue("partner_data"),
            Value(Value::Dictionary{{"partner_a", Value::Dictionary{{"level", 3}}}}));
  EXPECT_TRUE(launch.passed("partner_data"));
  const Value* meta = launch.bodyValue("meta");
  EXPECT_EQ(*entry(entry(meta, "api"), "enableTCFDataCollection"), Value("true"));
  EXPECT_EQ(*entry(meta, "partner_data"),
            Value(Value::Dictionary{{"partner_b", Value::Dictionary{{"error", "limit_exceeded: 1012"}}}}));
  EXPECT_EQ(event.bodyValue("partner_data"), nullptr);

  // Reported once: the next launch has the data but no error.
  advance(10);
  lib->start();
  ASSERT_TRUE(waitFor(SandboxEndpoint::Launch, 1)) << endpoints();
  const auto next = requests(SandboxEndpoint::Launch).at(0);
  EXPECT_TRUE(next.bodyValue("partner_data"));
  EXPECT_EQ(entry(next.bodyValue("meta"), "partner_data"), nullptr);
}

TEST_F(Privacy, PushTokenIsRegisteredOnceUnlessTheServiceRefusedIt) {
  auto log = RecordingLogClient::install();
  auto lib = facade();
  lib->setDisableIDFVCollection(true);
  lib->setUseUninstallSandbox(true);
  auto& storage = *TKSDKFacadeAccess::state(*lib)->storage;

  // Each byte becomes two lower-case hex digits with the leading zero kept, so 0x0A, 0xFF is sent
  // as "0aff".
  lib->registerUninstall({0x0A, 0xFF});
  advance(3.5);
  ASSERT_TRUE(waitFor(SandboxEndpoint::UninstallRegistration, 1));
  auto registration = requests(SandboxEndpoint::UninstallRegistration).at(0);
  EXPECT_TRUE(registration.allChecksPassed()) << failedChecks(registration);
  EXPECT_EQ(bodyText(registration, "devicetoken"), "0aff");
  // The opt-out is both reported and applied: the flag is in the body and the vendor identifier is
  // absent.
  EXPECT_EQ(*registration.bodyValue("idfv_optout"), Value(true));
  EXPECT_EQ(registration.bodyValue("vendorId"), nullptr);
  EXPECT_EQ(*registration.bodyValue("useDevelopment"), Value(true));
  EXPECT_EQ(bodyText(registration, "topic"), "com.example.game");
  EXPECT_EQ(registration.queryValue("app_id"), kAppId);

  // The same token again: nothing sent.
  lib->registerUninstall({0x0A, 0xFF});
  advance(3.5);
  settle();
  EXPECT_EQ(log->textsContaining("Uninstall token didn't change. Ignoring new token").size(), 1u);

  // A refused registration is forgotten, so the same token goes again next time.
  sandbox().scriptNext(SandboxEndpoint::UninstallRegistration, SandboxAnswer::withStatus(500));
  // The scripted 500 is for the next answer only, so it does not have to be cleared before the
  // last registration.
  lib->registerUninstall({0x01, 0x02});
  advance(3.5);
  ASSERT_TRUE(waitFor(SandboxEndpoint::UninstallRegistration, 2));
  // The sandbox can record the request before the library has handled its answer. This polls for
  // up to 200 rounds of 10 ms, about two seconds, until the stored token is gone; registering
  // again earlier could find the token still stored and be ignored as unchanged.
  for (int i = 0; i < 200 && storage.stringForKey(TKSDKStorageKey::DeviceToken); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the answer arrives on real time
    settle();
  }
  EXPECT_EQ(storage.stringForKey(TKSDKStorageKey::DeviceToken), std::nullopt);
  lib->registerUninstall({0x01, 0x02});
  advance(3.5);
  ASSERT_TRUE(waitFor(SandboxEndpoint::UninstallRegistration, 3));
  EXPECT_EQ(bodyText(requests(SandboxEndpoint::UninstallRegistration).at(2), "devicetoken"), "0102");
}

// A game may hand its push token over before it configures the client: the token waits
// for the developer key and the app id and is registered once both are set.
TEST_F(Privacy, PushTokenGivenBeforeConfigurationIsRegisteredOnceConfigured) {
  auto lib = facade(false);
  auto& storage = *TKSDKFacadeAccess::state(*lib)->storage;
  lib->registerUninstall({0x0A, 0xFF});
  advance(3.5);
  settle();
  EXPECT_EQ(storage.stringForKey(TKSDKStorageKey::DeviceToken), std::nullopt);
  EXPECT_EQ(sandbox().requestCount(), 0u);

  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  ASSERT_TRUE(waitFor(SandboxEndpoint::UninstallRegistration, 1));
  const auto registration = requests(SandboxEndpoint::UninstallRegistration).at(0);
  EXPECT_TRUE(registration.allChecksPassed()) << failedChecks(registration);
  EXPECT_EQ(bodyText(registration, "devicetoken"), "0aff");
  EXPECT_EQ(registration.queryValue("app_id"), kAppId);
  EXPECT_EQ(storage.stringForKey(TKSDKStorageKey::DeviceToken), "0aff");
}

// The host stops the client while the token waits for its configuration, configures it,
// then lets it go: the token is registered then, once.
TEST_F(Privacy, PushTokenWaitingForConfigurationOutlivesAStop) {
  auto lib = facade(false);
  lib->registerUninstall({0x0D});
  advance(3.5);
  settle();
  lib->setIsStopped(true);
  lib->setTrakelleDevKey(kDevKey);
  lib->setAppleAppID(kAppId);
  settle();
  EXPECT_EQ(sandbox().requestCount(), 0u);
  lib->setIsStopped(false);
  ASSERT_TRUE(waitFor(SandboxEndpoint::UninstallRegistration, 1)) << endpoints();
  EXPECT_EQ(bodyText(requests(SandboxEndpoint::UninstallRegistration).at(0), "devicetoken"), "0d");
}

// Expects the token to be neither stored nor sent, after the same 3.5 seconds that the
// registrations above are given. The request count covers every endpoint, not just the uninstall
// one.
TEST_F(Privacy, AppClipRegistersNoToken) {
  auto lib = facade();
  lib->setIsAppClip(true);
  lib->registerUninstall({0x0A, 0xFF});
  advance(3.5);
  settle();
  EXPECT_EQ(TKSDKFacadeAccess::state(*lib)->storage->stringForKey(TKSDKStorageKey::DeviceToken), std::nullopt);
  EXPECT_EQ(sandbox().requestCount(), 0u);
}

// Moves the app to a new container on the same device for the rest of a test, as deleting
// and reinstalling the app does: the store starts empty, the keychain stays.
class Reinstall {
 public:
  Reinstall()
      : previous_(Platform::container()),
        container_(std::make_shared<Container>(
            ContainerRoots{directory_.join("app"), previous_->roots().device, directory_.join("groups")})) {
    Platform::setContainer(container_);
  }
  ~Reinstall() { Platform::setContainer(previous_); }
  Reinstall(const Reinstall&) = delete;
  Reinstall& operator=(const Reinstall&) = delete;

 private:
  // The order of these members matters: they are initialised as declared, and container_ is built
  // from the other two.
  TempDir directory_;
  std::shared_ptr<Container> previous_;
  std::shared_ptr<Container> container_;
};

TEST_F(Privacy, ReinstallReportsTheDateTheFirstInstallationLearnt) {
  const std::string key(TKSDKStorageKey::KeychainLastInstallDate);
  {
    auto lib = facade();
    lib->start();
    ASSERT_TRUE(waitFor(SandboxEndpoint::ReinstallDetection, 1)) << endpoints();
    const auto asked = requests(SandboxEndpoint::ReinstallDetection);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].allChecksPassed()) << failedChecks(asked[0]);
    EXPECT_TRUE(asked[0].passed("signature"));
    EXPECT_EQ(*asked[0].bodyValue("app_id"), Value(std::string("id") + kAppId));
    // Zero stands for no known date: the keychain holds none before the first answer.
    EXPECT_EQ(*entry(asked[0].bodyValue("attribution"), "last_install_date"), Value(0.0));
  }
  // The manual clock stands still while the loop below sleeps, so the stored date can be compared
  // exactly with this rounded time.
  const double learnt = std::round(clock().now());
  auto keychain = TKSDKFacadeAccess::state(*facade())->keychain;
  for (int i = 0; i < 200 && keychain->timeIntervalForKey(key) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the answer arrives on real time
  }
  EXPECT_EQ(keychain->timeIntervalForKey(key), learnt);
  relaunch();

  Reinstall reinstall;
  // A day later, the second installation's own date could not be mistaken for the one learnt by
  // the first.
  advance(86400);
  auto lib = facade();
  lib->start();
  // The sandbox still holds the first installation's launch, hence two: index 0 is from before the
  // reinstall and carries no date, index 1 is from after it. The empty store is what makes this
  // start a first launch again.
  ASSERT_TRUE(waitFor(SandboxEndpoint::FirstLaunch, 2)) << endpoints();
  const auto launches = requests(SandboxEndpoint::FirstLaunch);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].bodyValue("last_install_date"), nullptr);
  ASSERT_TRUE(launches[1].bodyValue("last_install_date"));
  EXPECT_EQ(launches[1].bodyValue("last_install_date")->asDouble(), learnt);
  // Called while the new container is still in place; reinstall restores the previous one at the
  // end of the test, after lib has been released.
  relaunch();
}

}  // namespace
}  // namespace trakelle
