#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"
#include "support/RecordingLogClient.h"

namespace trakelle {
namespace {

namespace label = contract::hostlabel;

const std::string kDomain(contract::kDefaultBaseDomain);
const std::string kAtt(contract::kTrackingDomainPrefix);

// Rebuilds the expected host without help from the router. The prefix brings its own hyphen, so
// "eu-" leads straight into the label and an empty prefix leaves no stray separator.
std::string host(std::string_view prefix, std::string_view serviceLabel, std::string_view domain) {
  return "https://" + std::string(prefix) + std::string(serviceLabel) + "." + std::string(domain);
}

TEST(TKSDKRouterPrefix, DerivedPrefixIsSixLowercaseAlphanumericsAndAHyphenForAnyAppId) {
  const std::regex shape("^[a-z0-9]{6}-$");
  for (const std::string& appId :
       {std::string(), std::string("123456789"), std::string("id123456789"),
        std::string("\xE3\x82\xA2\xE3\x83\x97\xE3\x83\xAA"), std::string("\xFF\xFE\x00 x", 5), std::string(10000, 'z'),
        std::string("\xF0\x9F\x98\x80 emoji")}) {
    const auto prefix = TKSDKRouter::getDynamicPrefix(appId);
    EXPECT_TRUE(std::regex_match(prefix, shape)) << prefix;
    EXPECT_EQ(prefix, TKSDKRouter::getDynamicPrefix(appId)) << "derivation must be stable";
  }
}

TEST(TKSDKRouterPrefix, MatchesDigestBase64Derivation) {
  // Computed independently: base64(sha256(id)), lower-cased, non-alphanumerics dropped.
  EXPECT_EQ(TKSDKRouter::getDynamicPrefix("123456789"), "fekw08-");
  // For the empty id the base64 digest begins 47DEQpj8; lower-cased and cut to six characters that
  // is 47deqp, and the hyphen is appended.
  EXPECT_EQ(TKSDKRouter::getDynamicPrefix(""), "47deqp-");
  EXPECT_EQ(TKSDKRouter::getDynamicPrefix("\xE3\x82\xA2\xE3\x83\x97\xE3\x83\xAA"), "jrqqsb-");
}

TEST(TKSDKRouterConstruction, EachKindHoldsItsHostPrefixAndCDNValues) {
  // A default-constructed router has no host or prefix at all, which is different from the empty
  // strings that a custom router reports below.
  const TKSDKRouter placeholder;
  EXPECT_EQ(placeholder.hostType(), TKSDKRouter::HostTypeDefault);
  EXPECT_FALSE(placeholder.host());
  EXPECT_FALSE(placeholder.hostPrefix());
  EXPECT_FALSE(placeholder.CDNPrefix());
  EXPECT_FALSE(placeholder.CDNDefaultHost());

  const auto perApp = TKSDKRouter::withAppleId("123456789");
  EXPECT_EQ(perApp.hostType(), TKSDKRouter::HostTypePerApp);
  EXPECT_EQ(perApp.host(), kDomain);
  EXPECT_EQ(perApp.CDNDefaultHost(), kDomain);
  EXPECT_EQ(perApp.hostPrefix(), "fekw08-");
  EXPECT_EQ(perApp.CDNPrefix(), "fekw08-");

  // A custom prefix applies to the host alone: the CDN takes over the custom domain but gets an
  // empty prefix, whereas a per-app router uses its derived prefix for both.
  const auto custom = TKSDKRouter::withHost("example.org", "eu-");
  EXPECT_EQ(custom.hostType(), TKSDKRouter::HostTypeCustom);
  EXPECT_EQ(custom.host(), "example.org");
  EXPECT_EQ(custom.hostPrefix(), "eu-");
  EXPECT_EQ(custom.CDNDefaultHost(), "example.org");
  EXPECT_EQ(custom.CDNPrefix(), "");

  // The CDN stays on the service's domain unless the app moved to a host of its own.
  EXPECT_EQ(TKSDKRouter::withHost(kDomain, std::nullopt).CDNDefaultHost(), kDomain);
  // Without a host the CDN falls back to the service's domain, and in the next check a missing
  // prefix is stored as an empty string.
  EXPECT_EQ(TKSDKRouter::withHost(std::nullopt, std::nullopt).CDNDefaultHost(), kDomain);
  EXPECT_EQ(TKSDKRouter::withHost("example.org", std::nullopt).hostPrefix(), "");
}

// When the argument is true, a per-app router swaps fekw08- for the tracking prefix, while a
// custom router puts the tracking prefix in front and keeps eu-. A router without a prefix yields
// the tracking prefix alone.
TEST(TKSDKRouterPrefix, RelevantPrefixReplacesDerivedPrefixAndLeadsCustomOne) {
  const auto perApp = TKSDKRouter::withAppleId("123456789");
  const auto custom = TKSDKRouter::withHost("example.org", "eu-");
  const auto bare = TKSDKRouter::withHost("example.org", std::nullopt);
  EXPECT_EQ(perApp.getRelevantPrefix(false), "fekw08-");
  EXPECT_EQ(perApp.getRelevantPrefix(true), kAtt);
  EXPECT_EQ(custom.getRelevantPrefix(false), "eu-");
  EXPECT_EQ(custom.getRelevantPrefix(true), kAtt + "eu-");
  EXPECT_EQ(bare.getRelevantPrefix(true), kAtt);
  EXPECT_EQ(TKSDKRouter().getRelevantPrefix(true), kAtt);
}

// Every row of the precedence table, the combinations the pipeline really sends, and
// combinations where a lower row's bit rides along with a higher one.
struct ComposeCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  TKSDKEventOptions options;
  // The view does not own its text, so it must refer to a constant that outlives the table.
  std::string_view label;
  std::string path;
};

// Path of the rows that have none of their own. The third argument of composeUrlForServerCall,
// 9.9, becomes the API version and the second, 9.9.9, the build number; using different values
// exposes a swap.
const std::string kEventPath = "/api/v9.9/iosevent?app_id=123456789&buildnumber=9.9.9";

const ComposeCase kComposeCases[] = {
    {"AdRevenue", 0x4, label::kAdRevenue, "/api/v2/generic/v9.9.9/ios?app_id=123456789"},
    {"AdRevenueEvent", 0x84, label::kAdRevenue, "/api/v2/generic/v9.9.9/ios?app_id=123456789"},
    {"AdRevenueBeatsImpression", 0x8C, label::kAdRevenue, "/api/v2/generic/v9.9.9/ios?app_id=123456789"},
    {"AdImpression", 0x88, label::kAdRevenue, "/api/v2/log/AdImpression/v9.9.9/ios?app_id=123456789"},
    {"AdImpressionBeatsPurchase", 0x9, label::kAdRevenue, "/api/v2/log/AdImpression/v9.9.9/ios?app_id=123456789"},
    {"PurchaseValidation", 0x1, label::kPurchaseValidation, "/api/v1/ios/validate_purchase?app_id=123456789"},
    {"PurchaseBeatsSubscription", 0x3, label::kPurchaseValidation, "/api/v1/ios/validate_purchase?app_id=123456789"},
    {"SubscriptionValidation", 0x2, label::kSubscriptionValidation,
     "/api/v2/ios/validate_subscription?app_id=123456789"},
    {"SubscriptionBeatsFirstLaunch", 0x1902, label::kSubscriptionValidation,
     "/api/v2/ios/validate_subscription?app_id=123456789"},
    {"SearchAdsLaunch", 0x500, label::kSearchAdsAttribution, kEventPath},
    {"SearchAdsBeatsFirstLaunch", 0x1D00, label::kSearchAdsAttribution, kEventPath},
    {"FirstLaunch", 0x1900, label::kConversions, kEventPath},
    {"FirstLaunchAlone", 0x1000, label::kConversions, kEventPath},
    {"ValidateAndLog", 0xA0, label::kValidateAndLog, "/api/v1.0/ios/validateAndLog?app_id=id123456789"},
    {"ValidateAndLogBeatsValidatedPurchase", 0xB0, label::kValidateAndLog,
     "/api/v1.0/ios/validateAndLog?app_id=id123456789"},
    {"ValidatedPurchase", 0x90, label::kValidatedPurchaseEvent, kEventPath},
    {"InAppEvent", 0x80, label::kInAppEvents, kEventPath},
    {"Launch", 0x100, label::kLaunches, kEventPath},
    {"ProcessStartLaunch", 0x900, label::kLaunches, kEventPath},
    {"NoBits", 0x0, label::kLaunches, kEventPath},
    {"InternalBitsOnly", 0x1E200, label::kLaunches, kEventPath},
    // A lower row's bit that takes app-id-only values must not leak into a higher row's
    // event path (the URL would come out malformed).
    {"FirstLaunchWithValidateAndLog", 0x1020, label::kConversions, kEventPath},
    {"SearchAdsWithValidateAndLog", 0x420, label::kSearchAdsAttribution, kEventPath},
};

class TKSDKRouterCompose : public testing::TestWithParam<ComposeCase> {};

TEST_P(TKSDKRouterCompose, ChoosesEndpointByPrecedenceOnEveryRouterKind) {
  const auto& c = GetParam();
  const auto perApp = TKSDKRouter::withAppleId("123456789");
  const auto custom = TKSDKRouter::withHost("example.org", "eu-");
  const auto bare = TKSDKRouter::withHost("example.org", std::nullopt);

  struct Variant {
    const TKSDKRouter& router;
    bool tracking;
    std::string expectedHost;
  };
  const Variant variants[] = {
      {perApp, false, host("fekw08-", c.label, kDomain)},   {perApp, true, host(kAtt, c.label, kDomain)},
      {custom, false, host("eu-", c.label, "example.org")}, {custom, true, host(kAtt + "eu-", c.label, "example.org")},
      {bare, false, host("", c.label, "example.org")},      {bare, true, host(kAtt, c.label, "example.org")},
  };
  for (const auto& v : variants) {
    EXPECT_EQ(v.router.composeUrlForServerCall(c.options, "9.9.9", "9.9", "123456789", v.tracking),
              v.expectedHost + c.path)
        << "hostType " << v.router.hostType() << " tracking " << v.tracking;
  }
}

// Test filters have to match the composed name, for example
// PrecedenceTable/TKSDKRouterCompose.ChoosesEndpointByPrecedenceOnEveryRouterKind/AdRevenue.
INSTANTIATE_TEST_SUITE_P(PrecedenceTable, TKSDKRouterCompose, testing::ValuesIn(kComposeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TKSDKRouterCompose, AcceptsAnyAppIdText) {
  const auto router = TKSDKRouter::withAppleId("");
  EXPECT_EQ(router.composeUrlForServerCall(0x100, "9.9.9", "9.9", "", false),
            host("47deqp-", label::kLaunches, kDomain) + "/api/v9.9/iosevent?app_id=&buildnumber=9.9.9");
  const std::string odd = "\xE3\x82\xA2 %@ & ?";
  const auto url = TKSDKRouter::withAppleId(odd).composeUrlForServerCall(0x4, "9", "9", odd, true);
  EXPECT_EQ(url,
            host(kAtt, label::kAdRevenue, kDomain) + "/api/v2/generic/v9/ios?app_id=%E3%82%A2%20%25%40%20%26%20%3F");
}

// Values reach the service as given: whatever could end, join or change a parameter is
// escaped, in every URL that takes values.
TEST(TKSDKRouterCompose, ValuesAreEscapedAsQueryValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EUR", "EUR"},         {"E&R", "E%26R"},
      {"EUR+", "EUR%2B"},     {"a=b", "a%3Db"},
      {"#top", "%23top"},     {"100%", "100%25"},
      {"a b", "a%20b"},       {"1.0-x_y~", "1.0-x_y~"},
      {"\xC3\xA9", "%C3%A9"}, {"/?;:@", "%2F%3F%3B%3A%40"},
  };
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(TKSDKRouter::queryValue(raw), escaped) << raw;

  const auto router = TKSDKRouter::withAppleId("123");
  EXPECT_NE(router.skRulesURL("u&1", "123", "E&R", "6.14.3", "17.5").find("?uid=u%261&app_id=id123&currency=E%26R&"),
            std::string::npos);
  EXPECT_NE(router.receiptValidationURL("123", "u+1", "key=x", false, "t#1", false)
                .find("app_id=123&trakelle_id=u%2B1&dev_key=key%3Dx&sandbox=false&tran_id=t%231&"),
            std::string::npos);
  EXPECT_NE(router.composeUrlForServerCall(0x100, "6.14.3", "6.14", "12&3", false).find("?app_id=12%263&buildnumber="),
            std::string::npos);
}

TEST(TKSDKRouterEndpoints, OtherServicesBuildTheirHostsAndPaths) {
  const auto router = TKSDKRouter::withHost("example.org", "eu-");
  const auto on = [](std::string_view serviceLabel) { return host("eu-", serviceLabel, "example.org"); };

  TKSDKRouter::ConversionValueURLParams cv{"u",  "7",  "t",  "3",    "4",     "ts",   "rt",     "ut",
                                           "uv", "rc", "sl", "17.0", "9.9.9", "b.id", "iPhone", "gcv"};
  const std::map<std::string, std::string> built = {
      {"gcd", router.GCDURLWithAppId("id7", "uid-1")()},
      {"skan", router.SKANErrorURL()()},
      {"reinstall", router.reinstallURL()()},
      {"stats", router.statsURL("7")},
      {"debug", router.remoteDebugURL("7", true)},
      {"debugOff", router.remoteDebugURL("7", false)},
      {"debugV2", router.remoteDebugV2URL("7")},
      {"exceptions", router.exceptionManagerURL()},
      {"uninstall", router.registerUninstallURL("9.9", "9.9.9", "7", "tok")},
      {"rules", router.skRulesURL("u", "7", "EUR", "9.9.9", "17.0")},
      {"waypath", router.waypathBaseURL("/abc/def?x=1")},
      {"ddl", router.DDLURL("7", "9.9", "sig", false)},
      {"ddlTracking", router.DDLURL("7", "9.9", "sig", true)},
      {"receiptV1", router.inAppReceiptValidationURL("9.9", "7", "9.9.9")},
      {"receiptV2", router.inAppReceiptValidationV2URL("7")},
      {"receiptServer", router.receiptValidationURL("7", "u", "dk", true, "tx", false)},
      {"conversionValue", router.conversionValueURL(cv)},
  };
  const std::map<std::string, std::string> expected = {
      {"gcd", on(label::kConversionData) + "/install_data/v5.0/id7?device_id=uid-1"},
      {"skan", on(label::kSKANErrorReport) + "/api/dynamic-report/1"},
      {"reinstall", on(label::kReinstallDetection) + "/api/dynamic-config/1"},
      {"stats", on(label::kStatistics) + "/stats?app_id=7"},
      {"debug", on(label::kMonitoring) + "/remote-debug?app_id=7&device_tracking_disabled=true"},
      {"debugOff", on(label::kMonitoring) + "/remote-debug?app_id=7&device_tracking_disabled=false"},
      {"debugV2", on(label::kMonitoring) + "/api/remote-debug/v2.0?app_id=id7&device_tracking_disabled=false"},
      {"exceptions", on(label::kMonitoring) + "/remote-debug/exception-manager"},
      {"uninstall", on(label::kUninstallRegistration) + "/api/v9.9/iosevent?buildnumber=9.9.9&app_id=7"},
      {"rules",
       on(label::kSKRules) + "/api/v2.0/rules?uid=u&app_id=id7&currency=EUR&sdk_version=9.9.9&os_version=17.0"},
      {"waypath", on(label::kBrandedLink) + "/abc/def?x=1"},
      {"ddl", on(label::kDeferredDeepLink) + "/v1.0/ios/id7?sdk_version=9.9&tk_sig=sig"},
      {"ddlTracking",
       host(kAtt + "eu-", label::kDeferredDeepLink, "example.org") + "/v1.0/ios/id7?sdk_version=9.9&tk_sig=sig"},
      {"receiptV1", on(label::kValidatedPurchaseEvent) + "/api/v9.9/iosevent?app_id=7&buildnumber=9.9.9"},
      {"receiptV2", on(label::kValidateAndLog) + "/api/v1.0/ios/validateAndLog?app_id=id7"},
      {"receiptServer", on(label::kReceiptValidationServer) +
                            "/validate-ios-receipt-server?app_id=7&trakelle_id=u&dev_key=dk"
                            "&sandbox=true&tran_id=tx&JBDevice=false"},
      {"conversionValue", on(label::kConversionValue) +
                              "/api/v2.0/conversion-value?uid=u&app_id=id7&trigger=t&session_counter=3&iaecounter=4"
                              "&device_timestamp=ts&prev_response_time=rt&prev_update_time=ut&prev_update_value=uv"
                              "&prev_response_code=rc&session_length=sl&os_version=17.0&sdk_version=9.9.9"
                              "&bundle_id=b.id&device_model=iPhone&gcv_transaction_id=gcv"},
  };
  for (const auto& [name, url] : expected) EXPECT_EQ(built.at(name), url) << name;
}

// Only the hosts the service shares may coincide; everything else needs a label of its own,
// or one service's traffic would land on another's host.
TEST(TKSDKRouterEndpoints, OnlyDocumentedServicesShareAHost) {
  // One router serves all the calls, so with tracking off the hosts can differ in their labels
  // alone. Empty arguments will do, because the path and query are cut off before comparing.
  const auto router = TKSDKRouter::withAppleId("1");
  // The scheme's two slashes are at indexes 6 and 7, so a search from 8 finds the slash that ends
  // the host.
  const auto hostOf = [](const std::string& url) { return url.substr(0, url.find('/', 8)); };
  const std::map<std::string, std::string> hosts = {
      {"launches", hostOf(router.composeUrlForServerCall(0x100, "", "", "1", false))},
      {"conversions", hostOf(router.composeUrlForServerCall(0x1900, "", "", "1", false))},
      {"inapp", hostOf(router.composeUrlForServerCall(0x80, "", "", "1", false))},
      {"searchads", hostOf(router.composeUrlForServerCall(0x500, "", "", "1", false))},
      {"validated", hostOf(router.composeUrlForServerCall(0x90, "", "", "1", false))},
      {"validateAndLog", hostOf(router.composeUrlForServerCall(0xA0, "", "", "1", false))},
      {"adrevenue", hostOf(router.composeUrlForServerCall(0x84, "", "", "1", false))},
      {"subscription", hostOf(router.composeUrlForServerCall(0x2, "", "", "1", false))},
      {"purchase", hostOf(router.composeUrlForServerCall(0x1, "", "", "1", false))},
      {"gcd", hostOf(router.GCDURLWithAppId("1", "u")())},
      {"stats", hostOf(router.statsURL("1"))},
      {"monitoring", hostOf(router.remoteDebugURL("1", false))},
      {"uninstall", hostOf(router.registerUninstallURL("", "", "1", ""))},
      {"waypath", hostOf(router.waypathBaseURL("/x"))},
      {"receiptServer", hostOf(router.receiptValidationURL("1", "", "", false, "", false))},
      {"ddl", hostOf(router.DDLURL("1", "", "", false))},
      {"reinstall", hostOf(router.reinstallURL()())},
      {"skanError", hostOf(router.SKANErrorURL()())},
      {"rules", hostOf(router.skRulesURL("", "1", "", "", ""))},
      {"conversionValue", hostOf(router.conversionValueURL({}))},
  };
  std::set<std::string> distinct;
  // insert returns false in second for a host that is already present, so a failure names the
  // later of the two services in the map's alphabetical order.
  for (const auto& [name, h] : hosts) EXPECT_TRUE(distinct.insert(h).second) << name << " " << h;

  // These calls are kept out of the map because their hosts repeat. Each must equal the host
  // listed under its partner, for example 0x88 (ad impression) and adrevenue.
  EXPECT_EQ(hostOf(router.remoteDebugV2URL("1")), hosts.at("monitoring"));
  EXPECT_EQ(hostOf(router.exceptionManagerURL()), hosts.at("monitoring"));
  EXPECT_EQ(hostOf(router.composeUrlForServerCall(0x88, "", "", "1", false)), hosts.at("adrevenue"));
  EXPECT_EQ(hostOf(router.inAppReceiptValidationURL("", "1", "")), hosts.at("validated"));
  EXPECT_EQ(hostOf(router.inAppReceiptValidationV2URL("1")), hosts.at("validateAndLog"));
}

TEST(TKSDKRouterLogging, BuildersLogTheirUrlsAndBlocksLogOnlyWhenCalled) {
  // The recorder goes in before any router call, so a line logged while a callable is merely being
  // created would be caught by the check below.
  auto log = RecordingLogClient::install();
  const auto router = TKSDKRouter::withHost("example.org", "");
  const auto gcd = router.GCDURLWithAppId("id7", "u");
  const auto skan = router.SKANErrorURL();
  const auto reinstall = router.reinstallURL();
  EXPECT_TRUE(log->textsContaining("URL").empty()) << "blocks build and log when called";

  // The calls follow the order of the expected array, because the final comparison covers the
  // sequence of lines as well as their text.
  const auto gcdUrl = gcd();
  const auto skanUrl = skan();
  const auto reinstallUrl = reinstall();
  const auto uninstallUrl = router.registerUninstallURL("9.9", "9.9.9", "7", "tok-1");
  const auto rulesUrl = router.skRulesURL("u", "7", "EUR", "9.9.9", "17.0");
  const auto waypathUrl = router.waypathBaseURL("/x");
  const auto ddlUrl = router.DDLURL("7", "9.9", "sig", false);

  // Some lines end in a newline and others do not, and the comparison is exact. The uninstall line
  // carries the token next to the URL.
  const std::string expected[] = {
      "[GCD-B01] GCD 5.0 URL: " + gcdUrl,
      "[SKAN] URL: " + skanUrl,
      "[ReinstallDetection] URL: " + reinstallUrl + "\n",
      "[REGISTER UNINSTALL] URL: " + uninstallUrl + " (with token: tok-1)",
      "[SKAd] URL: " + rulesUrl + "\n",
      "Shortlink found. Executing: " + waypathUrl,
      "[DDL] URL: " + ddlUrl + "\n",
  };
  std::vector<std::string> texts;
  for (const auto& entry : log->entries()) {
    EXPECT_EQ(entry.flag, 1u) << entry.text;
    texts.push_back(entry.text);
  }
  EXPECT_EQ(texts, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

// A worker still composing URLs while the process leaves must find the path patterns and
// the contract settings alive: exit() runs static destructors while that thread runs on.
// The exit handler is registered before any of those constants exists, so it runs after
// their destructors would, and holds the exit there while the worker goes on reading.
std::atomic<std::uint64_t> gComposed{0};
std::string& gExpectedUrl = *new std::string();  // the test's own, also read during exit

void keepComposingDuringExit() {
  const auto from = gComposed.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gComposed.load() < from + 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

TEST(TKSDKRouterDeathTest, WorkerComposingUrlsDuringExitSeesLiveConstants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(keepComposingDuringExit);
        std::thread([] {
          const auto router = TKSDKRouter::withAppleId("123456789");
          for (;;) {
            auto url = router.composeUrlForServerCall(0, "9.9.9", "9.9", "123456789", false);
            url += contract::defaultConfigurationValidationKey().value();
            if (gComposed.load() == 0)
              gExpectedUrl = url;
            else if (url != gExpectedUrl)
              std::_Exit(2);
            gComposed.fetch_add(1);
          }
        }).detach();
        while (gComposed.load() == 0) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trakelle
