/*
 * Checks the simulated platform services on their own: which frameworks and classes an OS version
 * offers, how a tracking prompt is answered, and when the advertising identifier is given out. A
 * ScopedPhone sets the OS version and the current services, while its clock moves scheduled
 * decisions forward without real waiting. Some tests build service objects of their own beside the
 * phone's; these still take the device profile or the current authorization from the platform, so
 * the phone has to exist first.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "tracking_test_support.h"

namespace trakelle {
namespace {

// The versions lie on both sides of the class introductions. On 14.0, for example, the tracking
// class exists but the attribution class does not arrive until 14.3.
TEST(SystemFrameworksTest, ClassesArriveWithTheirOSVersion) {
  struct Case {
    const char* version;
    bool attribution;  // AAAttribution, 14.3
    bool tracking;     // ATTrackingManager, 14.0
    bool adNetwork;    // SKAdNetwork, 11.3 in the older StoreKit
  };
  for (const Case& c : {Case{"11.2", false, false, false}, Case{"13.7", false, false, true},
                        Case{"14.0", false, true, true}, Case{"14.3", true, true, true}}) {
    SCOPED_TRACE(c.version);
    ScopedPhone phone(c.version);
    auto& frameworks = phone.frameworks();
    EXPECT_EQ(frameworks.classExists("AAAttribution"), c.attribution);
    EXPECT_EQ(frameworks.classExists("ATTrackingManager"), c.tracking);
    EXPECT_EQ(frameworks.classExists("SKAdNetwork"), c.adNetwork);
    EXPECT_TRUE(frameworks.classExists("ASIdentifierManager"));
    // The framework's directory appears with the same OS version as its class.
    EXPECT_EQ(frameworks.directoryExists(SystemFrameworks::directoryPath("AppTrackingTransparency")), c.tracking);

    // StoreKit itself is older than its ad-network class: it opens, the symbol is missing.
    const auto storeKit = SystemFrameworks::binaryPath("StoreKit");
    ASSERT_TRUE(frameworks.open(storeKit));
    EXPECT_EQ(frameworks.hasSymbol(storeKit, "OBJC_CLASS_$_SKAdNetwork"), c.adNetwork);
    // Opening the binary is what makes its classes known to the runtime. On 11.2 the open
    // succeeds, but there is no ad-network class to register.
    EXPECT_EQ(Platform::runtime().hasClass("SKAdNetwork"), c.adNetwork);
  }
}

// A class has to pass through open() before its symbol or its runtime name can be found, even when
// the OS has it. The steps run in that order: closed, opened, class removed, framework removed.
TEST(SystemFrameworksTest, OnlyOpenedFrameworkPathsGiveSymbols) {
  ScopedPhone phone("17.5");
  auto& frameworks = phone.frameworks();
  const auto adSupport = SystemFrameworks::binaryPath("AdSupport");
  EXPECT_EQ(adSupport, "/System/Library/Frameworks/AdSupport.framework/AdSupport");

  EXPECT_FALSE(frameworks.hasSymbol(adSupport, "OBJC_CLASS_$_ASIdentifierManager"));
  EXPECT_FALSE(Platform::runtime().hasClass("ASIdentifierManager"));
  for (const char* path :
       {"/System/Library/Frameworks/AdSupport.framework/Other", "/System/Library/Frameworks/AdSupport.framework",
        "/tmp/System/Library/Frameworks/AdSupport.framework/AdSupport",
        "/System/Library/Frameworks/Missing.framework/Missing"}) {
    // Refused in turn: another file name inside the framework, the bare directory, the right path
    // under a different root, and a framework that does not exist.
    EXPECT_FALSE(frameworks.open(path)) << path;
  }
  ASSERT_TRUE(frameworks.open(adSupport));
  EXPECT_TRUE(frameworks.hasSymbol(adSupport, "OBJC_CLASS_$_ASIdentifierManager"));
  // The symbol needs its full prefix, and it must belong to the binary being asked, as the next
  // check shows.
  EXPECT_FALSE(frameworks.hasSymbol(adSupport, "ASIdentifierManager"));
  EXPECT_FALSE(frameworks.hasSymbol(adSupport, "OBJC_CLASS_$_ATTrackingManager"));
  EXPECT_TRUE(Platform::runtime().hasClass("ASIdentifierManager"));

  frameworks.removeClass("AdSupport", "ASIdentifierManager");
  // Removing the class takes effect on a binary that is already open; no second open is needed.
  EXPECT_FALSE(frameworks.hasSymbol(adSupport, "OBJC_CLASS_$_ASIdentifierManager"));
  frameworks.remove("AdSupport");
  EXPECT_FALSE(frameworks.open(adSupport));
  EXPECT_FALSE(frameworks.directoryExists(SystemFrameworks::directoryPath("AdSupport")));
}

// Requests made while undecided are queued and share one decision. A promise accepts a single
// value, so a handler called twice would throw, while a handler that is not called leaves get()
// blocking. The pending count is therefore checked first.
TEST(TrackingAuthorizationTest, PromptIsAnsweredWhenTheUserDecides) {
  ScopedPhone phone("17.5");
  auto& authorization = phone.authorization();
  ASSERT_EQ(authorization.trackingAuthorizationStatus(), TrackingAuthorization::kNotDetermined);

  std::promise<std::int64_t> first;
  std::promise<std::int64_t> second;
  authorization.requestTrackingAuthorization([&](std::int64_t status) { first.set_value(status); });
  authorization.requestTrackingAuthorization([&](std::int64_t status) { second.set_value(status); });
  EXPECT_EQ(authorization.pendingRequestCount(), 2u);

  // The user taps "Ask App Not to Track" three seconds into the prompt.
  authorization.setTrackingAuthorizationStatusAfter(3, TrackingAuthorization::kDenied);
  // At 2.9 seconds both requests must still be waiting; the further 0.1 reaches the scheduled 3
  // seconds and releases them together.
  phone.clock().advance(2.9);
  EXPECT_EQ(authorization.pendingRequestCount(), 2u);
  phone.clock().advance(0.1);
  EXPECT_EQ(authorization.trackingAuthorizationStatus(), TrackingAuthorization::kDenied);
  EXPECT_EQ(authorization.pendingRequestCount(), 0u);
  EXPECT_EQ(first.get_future().get(), TrackingAuthorization::kDenied);
  EXPECT_EQ(second.get_future().get(), TrackingAuthorization::kDenied);

  // Once decided, a prompt is not shown again: the answer comes at once.
  std::promise<std::int64_t> again;
  authorization.requestTrackingAuthorization([&](std::int64_t status) { again.set_value(status); });
  EXPECT_EQ(again.get_future().get(), TrackingAuthorization::kDenied);
}

TEST(TrackingAuthorizationTest, ScheduledDecisionOutlivedByNothing) {
  ScopedPhone phone("17.5");
  // Held by a shared_ptr so that the reset below destroys it while its decision is still
  // scheduled. This works only if the schedule does not keep it alive.
  auto scheduled = std::make_shared<TrackingAuthorization>();
  scheduled->setTrackingAuthorizationStatusAfter(1, TrackingAuthorization::kAuthorized);
  scheduled.reset();
  phone.clock().advance(2);  // the decision finds its authorization gone and does nothing
  // The phone's authorization is a separate object, so a decision scheduled on another one must
  // not reach it.
  EXPECT_EQ(phone.authorization().trackingAuthorizationStatus(), TrackingAuthorization::kNotDetermined);
}

// Which setting counts depends on the OS. On 13.7 Limit Ad Tracking decides; on 17.5 the
// authorization status does, so authorized with the limit on is still allowed, and undecided with
// the limit off is not.
TEST(AdvertisingIdentifierManagerTest, GivesTheIdentifierOnlyWhenTrackingIsAllowed) {
  struct Case {
    const char* version;
    std::int64_t status;
    bool limitAdTracking;
    bool allowed;
  };
  for (const Case& c : {Case{"13.7", 0, false, true}, Case{"13.7", 0, true, false},
                        Case{"17.5", TrackingAuthorization::kAuthorized, true, true},
                        Case{"17.5", TrackingAuthorization::kNotDetermined, false, false},
                        Case{"17.5", TrackingAuthorization::kDenied, false, false},
                        Case{"17.5", TrackingAuthorization::kRestricted, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.version << " status " << c.status << " limit " << c.limitAdTracking);
    ScopedPhone phone(c.version);
    phone.authorization().setTrackingAuthorizationStatus(c.status);
    phone.manager().setLimitAdTracking(c.limitAdTracking);
    EXPECT_EQ(phone.manager().isAdvertisingTrackingEnabled(), c.allowed);
    // The identifier follows the flag: when tracking is not allowed, the manager answers with the
    // all-zero identifier, not with an empty string.
    EXPECT_EQ(phone.manager().advertisingIdentifier(),
              c.allowed ? kDeviceIdentifier : AdvertisingIdentifierManager::kZeroIdentifier);
  }
}

TEST(TrackingServicesTest, DefaultsAndDeviceProfile) {
  {
    ScopedPhone phone("17.5");
    AdvertisingIdentifierManager stock;  // not the phone's: keeps its own default identifier
    // The stock manager consults the platform's current authorization, so without this it would
    // give zeros and the checks below would be skipped.
    Platform::trackingAuthorization()->setTrackingAuthorizationStatus(TrackingAuthorization::kAuthorized);
    // Upper-case UUID form with version digit 8 and a variant digit of 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const auto identifier = stock.advertisingIdentifier();
    if (identifier != AdvertisingIdentifierManager::kZeroIdentifier) {  // a machine without an id
      EXPECT_TRUE(std::regex_match(identifier, uuid)) << identifier;
      // A separately built manager must give the same value, so the default identifier is stable
      // and not drawn anew for each object.
      EXPECT_EQ(AdvertisingIdentifierManager().advertisingIdentifier(), identifier);
    }
    // Minted tokens are base64 and new on every call.
    AdServicesAttribution attribution;
    const auto first = attribution.attributionToken();
    const auto second = attribution.attributionToken();
    // Both tokens are optional and are dereferenced below, so the test stops here if either is
    // missing.
    ASSERT_TRUE(first.token && second.token);
    EXPECT_TRUE(std::regex_match(*first.token, std::regex("[A-Za-z0-9+/]{200,}=*")));
    EXPECT_NE(*first.token, *second.token);
  }
  // The block above has ended its own phone before this one starts. Services built from here on
  // take their starting values from this profile, for example status 3 as authorized.
  ScopedPhone phone("17.5", {{"trackingAuthorizationStatus", 3},
                             {"advertisingIdentifier", "11111111-2222-3333-4444-555555555555"},
                             {"searchAdsToken", "profile-token"}});
  TrackingAuthorization authorization;
  EXPECT_EQ(authorization.trackingAuthorizationStatus(), TrackingAuthorization::kAuthorized);
  // Set explicitly on the platform's own authorization, because the local object above is not the
  // one a manager consults before giving its identifier.
  Platform::trackingAuthorization()->setTrackingAuthorizationStatus(TrackingAuthorization::kAuthorized);
  EXPECT_EQ(AdvertisingIdentifierManager().advertisingIdentifier(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(AdServicesAttribution().attributionToken().token, "profile-token");
}

}  // namespace
}  // namespace trakelle
