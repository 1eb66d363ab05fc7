/*
 * Runs the identifier client against a simulated phone and checks its tracking status, its
 * identifier request and its search-ads token. The client is made without being handed a phone, so
 * the ScopedPhone in force reaches it through process-wide platform state, and one must exist
 * before the client is asked anything. Table rows each get a new phone and client, and a prepare
 * function changes the platform before the read. Status reads also pass through a StatusStore,
 * which supplies the previous status and records the reported change.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "privacy/TKSDKFrameworkLoader.h"
#include "privacy/TKSDKiAdClient.h"
#include "support/RecordingLogClient.h"
#include "tracking_test_support.h"

namespace trakelle {
namespace {

using Answer = TKSDKIdentifierAnswer;

// One store takes both roles: as data source it gives the previous status, as delegate it receives
// the report. That is how the status reported by one read becomes the previous status of the next.
std::shared_ptr<TKSDKiAdClient> clientReportingTo(const std::shared_ptr<StatusStore>& store) {
  auto client = TKSDKiAdClient::make();
  client->setDelegate(store);
  client->setDataSource(store);
  return client;
}

// prepare is a plain function pointer, so the lambdas in the rows cannot capture; they change the
// platform through the phone they are given.
struct StatusCase {
  const char* name;
  const char* version;
  void (*prepare)(ScopedPhone&);
  std::int64_t status;
};

// Values 0 to 3 are the platform's own answers. Negative ones are the client's: -1 before iOS 14,
// -2 when the tracking class cannot be found, -3 when the class is there but does not answer the
// status accessor.
TEST(TKSDKiAdClientTest, StatusByOSVersionAndPlatformClass) {
  const StatusCase cases[] = {
      {"before iOS 14", "13.7", [](ScopedPhone&) {}, -1},
      {"no tracking framework", "17.5", [](ScopedPhone& p) { p.frameworks().remove("AppTrackingTransparency"); }, -2},
      {"class without the symbol", "17.5",
       [](ScopedPhone& p) { p.frameworks().removeClass("AppTrackingTransparency", "ATTrackingManager"); }, -2},
      {"no status accessor", "17.5", [](ScopedPhone& p) { p.authorization().setAnswersStatusAccessor(false); }, -3},
      {"not determined", "14.0", [](ScopedPhone&) {}, 0},
      {"restricted", "17.5", [](ScopedPhone& p) { p.authorization().setTrackingAuthorizationStatus(1); }, 1},
      {"denied", "17.5", [](ScopedPhone& p) { p.authorization().setTrackingAuthorizationStatus(2); }, 2},
      {"authorized", "17.5", [](ScopedPhone& p) { p.authorization().setTrackingAuthorizationStatus(3); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPhone phone(c.version);
    // Has to come before the first read, which is when the client meets the removed framework or
    // the changed status.
    c.prepare(phone);
    auto store = std::make_shared<StatusStore>();
    auto client = clientReportingTo(store);

    EXPECT_EQ(client->trackingAuthorizationStatus(), c.status);
    // The repeated read must give the same answer, and it produces the second report checked
    // below.
    EXPECT_EQ(client->trackingAuthorizationStatus(), c.status);
    // Every read but the pre-14 one is reported with the previous status; the store sees the
    // change from a fresh installation's -255 once, then an unchanged status.
    if (c.status == -1) {
      EXPECT_TRUE(store->reports().empty());
    } else {
      using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;
      // For "denied" this is {-255, 2} followed by {2, 2}. The failure codes -2 and -3 are
      // reported in the same way as real statuses.
      EXPECT_EQ(store->reports(), (Reports{{-255, c.status}, {c.status, c.status}}));
    }
  }
}

TEST(TKSDKiAdClientTest, StatusWithoutDelegateOrDataSourceStillReads) {
  ScopedPhone phone("17.5");
  phone.authorization().setTrackingAuthorizationStatus(3);
  auto client = TKSDKiAdClient::make();
  EXPECT_EQ(client->trackingAuthorizationStatus(), 3);
  auto store = std::make_shared<StatusStore>();
  client->setDelegate(store);  // a delegate without a data source has no previous status to report
  EXPECT_EQ(client->trackingAuthorizationStatus(), 3);
  EXPECT_TRUE(store->reports().empty());
}

// Here prepare also receives the client, because one row uses a switch on the client itself. The
// expected answer lists the tracking flag, the identifier, the outcome and the status, in that
// order.
struct IdentifierCase {
  const char* name;
  const char* version;
  void (*prepare)(ScopedPhone&, TKSDKiAdClient&);
  Answer expected;
};

// The status decides first: 1, 2 and the negative codes from iOS 14 on end the request with an
// empty identifier. Status 0, 3 and the pre-14 value -1 go on to the manager. The outcome then
// tells how its class was found: "dlopen" when the loader had to open the framework, nothing when
// the runtime already knew the name.
TEST(TKSDKiAdClientTest, IdentifierRequestByStatusAndAvailability) {
  const std::string zeros(AdvertisingIdentifierManager::kZeroIdentifier);
  const auto authorize = [](ScopedPhone& p, TKSDKiAdClient&) { p.authorization().setTrackingAuthorizationStatus(3); };
  const IdentifierCase cases[] = {
      {"iOS 13: read whatever the user chose",
       "13.7",
       [](ScopedPhone&, TKSDKiAdClient&) {},
       {true, kDeviceIdentifier, "dlopen", -1}},
      {"iOS 13 with Limit Ad Tracking: the all-zero id",
       "13.7",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.manager().setLimitAdTracking(true); },
       {false, zeros, "dlopen", -1}},
      {"authorized", "17.5", authorize, {true, kDeviceIdentifier, "dlopen", 3}},
      {"manager linked into the process",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) {
         p.authorization().setTrackingAuthorizationStatus(3);
         // With the name already registered, the lookup succeeds without the loader, so the
         // outcome stays empty instead of "dlopen".
         Platform::runtime().registerClass("ASIdentifierManager");
       },
       {true, kDeviceIdentifier, std::nullopt, 3}},
      {"undecided without a wait: the platform answers zeros",
       "17.5",
       [](ScopedPhone&, TKSDKiAdClient&) {},
       {false, zeros, "dlopen", 0}},
      {"denied",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.authorization().setTrackingAuthorizationStatus(2); },
       {false, "", "Denied/Restricted", 2}},
      {"restricted",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.authorization().setTrackingAuthorizationStatus(1); },
       {false, "", "Denied/Restricted", 1}},
      {"no tracking class",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.frameworks().remove("AppTrackingTransparency"); },
       {false, "", "No class/unknown", -2}},
      {"no status accessor",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.authorization().setAnswersStatusAccessor(false); },
       {false, "", "No class/unknown", -3}},
      {"host disabled the identifier: status still reported",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient& client) {
         // Authorized on purpose: the 3 in the answer shows that the status was read although the
         // identifier itself is switched off.
         p.authorization().setTrackingAuthorizationStatus(3);
         client.setDisableAdvertisingIdentifier(true);
       },
       {false, "", "IDFA disabled", 3}},
      {"no advertising framework",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) {
         p.authorization().setTrackingAuthorizationStatus(3);
         p.frameworks().remove("AdSupport");
       },
       {false, "", "No class/unknown", 3}},
      {"manager without its shared instance",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) {
         p.authorization().setTrackingAuthorizationStatus(3);
         // The class is still found, hence "dlopen", but with no instance to ask, the flag is
         // false and the identifier empty.
         p.manager().setAnswersSharedManager(false);
       },
       {false, "", "dlopen", 3}},
      {"manager without the identifier accessor",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) {
         p.authorization().setTrackingAuthorizationStatus(3);
         // The flag and the identifier are read independently, so a missing identifier accessor
         // leaves the flag true beside an empty identifier.
         p.manager().setAnswersAdvertisingIdentifier(false);
       },
       {true, "", "dlopen", 3}},
      {"manager without the tracking flag",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) {
         p.authorization().setTrackingAuthorizationStatus(3);
         // The reverse of the row above: the flag falls back to false, yet the identifier is still
         // passed on.
         p.manager().setAnswersTrackingEnabled(false);
       },
       {false, kDeviceIdentifier, "dlopen", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new phone also starts with a runtime that does not know the manager class. Otherwise the
    // row that registers it would turn the "dlopen" of the next row into an empty outcome.
    ScopedPhone phone(c.version);
    // Made before prepare, which may set a switch on it. Rows that remove a framework therefore
    // rely on the lookup happening during the request, not in make().
    auto client = TKSDKiAdClient::make();
    c.prepare(phone, *client);
    EXPECT_EQ(client->executeIDFARequest(), c.expected);
  }
}

// Opening the framework registers its classes with the runtime, so the first request changes what
// the second one finds. The two expectations cannot be swapped.
TEST(TKSDKiAdClientTest, ManagerFoundThroughTheLoaderIsFoundByNameAfterwards) {
  ScopedPhone phone("17.5");
  phone.authorization().setTrackingAuthorizationStatus(3);
  auto log = RecordingLogClient::install();
  auto client = TKSDKiAdClient::make();

  EXPECT_EQ(client->executeIDFARequest().outcome, "dlopen");
  EXPECT_EQ(client->executeIDFARequest().outcome, std::nullopt);
  // Each framework is opened (and logged) once, whatever the number of reads.
  EXPECT_EQ(log->textsContaining("Dynamically loaded library: AdSupport").size(), 1u);
  // The tracking framework is opened as well because an identifier request reads the authorization
  // status first.
  EXPECT_EQ(log->textsContaining("Dynamically loaded library: AppTrackingTransparency").size(), 1u);
}

// Separates two failures that share the outcome "No class/unknown": a framework that lacks the
// class, and a framework that is absent. Only the bundle flag and the log tell them apart.
TEST(TKSDKiAdClientTest, MissingManagerClassLoadsTheFrameworkBundleOnce) {
  ScopedPhone phone("17.5");
  phone.authorization().setTrackingAuthorizationStatus(3);
  auto log = RecordingLogClient::install();
  auto client = TKSDKiAdClient::make();

  // The framework is there but the class symbol is not: the bundle is still loaded.
  phone.frameworks().removeClass("AdSupport", "ASIdentifierManager");
  EXPECT_EQ(client->executeIDFARequest().outcome, "No class/unknown");
  EXPECT_TRUE(client->isAdSupportBundleLoaded());
  EXPECT_EQ(client->loadFramework(), "");

  // No framework at all: nothing is loaded, and the failure is logged once.
  ScopedPhone bare("17.5");
  bare.authorization().setTrackingAuthorizationStatus(3);
  bare.frameworks().remove("AdSupport");
  // A second client is needed because the first already reports its bundle as loaded.
  auto other = TKSDKiAdClient::make();
  EXPECT_EQ(other->executeIDFARequest().outcome, "No class/unknown");
  EXPECT_EQ(other->executeIDFARequest().outcome, "No class/unknown");
  EXPECT_FALSE(other->isAdSupportBundleLoaded());
  // The recorder covers both halves of the test, so a count of one also shows that the missing
  // class symbol above was not logged as a library failure.
  EXPECT_EQ(log->textsContaining("Failed to load library: AdSupport").size(), 1u);
}

// The handler captures a local by reference and the count is checked right after the call, so both
// depend on the handler running before the request returns.
TEST(TKSDKiAdClientTest, RequestWithoutWaitAnswersAtOnceOnTheCallersThread) {
  ScopedPhone phone("17.5");
  auto client = TKSDKiAdClient::make();
  int calls = 0;
  client->requestIDWithCompletionHandler([&](const Answer& answer, bool queued) {
    ++calls;
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(queued);
  });
  EXPECT_EQ(calls, 1);
}

struct TokenCase {
  const char* name;
  const char* version;
  void (*prepare)(ScopedPhone&, TKSDKiAdClient&);
  Value::Dictionary expected;
};

// The result holds either a token or an error. The client's own codes are -1 for disabled by the
// host, -2 for an OS before 14.3 and -3 for a missing class or method; a platform error keeps its
// code and adds its reason.
TEST(TKSDKiAdClientTest, SearchAdsToken) {
  const TokenCase cases[] = {
      {"token",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.attribution().setToken("tok3n=="); },
       {{"token", "tok3n=="}}},
      {"first OS version with the class",
       "14.3",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.attribution().setToken("tok"); },
       {{"token", "tok"}}},
      {"disabled by the host",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient& client) {
         // A token is available here, so the -1 shows that the host's switch wins over it.
         p.attribution().setToken("tok");
         client.setDisableAppleAdsAttribution(true);
       },
       {{"error", -1}}},
      {"before iOS 14.3", "14.2", [](ScopedPhone&, TKSDKiAdClient&) {}, {{"error", -2}}},
      {"no attribution framework",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.frameworks().remove("AdServices"); },
       {{"error", -3}}},
      {"class without the token method",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) { p.attribution().setAnswersAttributionToken(false); },
       {{"error", -3}}},
      {"platform error",
       "17.5",
       [](ScopedPhone& p, TKSDKiAdClient&) {
         // Token and error are both set to show that the error wins and the token is left out.
         p.attribution().setToken("unused");
         p.attribution().setError(AdServicesAttribution::Error{AdServicesAttribution::kNetworkError, "offline"});
       },
       {{"error", 1}, {"error_reason", "offline"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPhone phone(c.version);
    auto client = TKSDKiAdClient::make();
    c.prepare(phone, *client);
    // Whole dictionaries are compared, so an extra key, such as a token beside an error, fails the
    // row.
    EXPECT_EQ(Value(client->appleAdsAttributionToken()), Value(c.expected));
  }
}

}  // namespace
}  // namespace trakelle
