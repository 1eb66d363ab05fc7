/*
 * Checks that the client's URL builder and the service's routing agree on which host and path
 * belong to which endpoint. One table pairs the URLs the router builds with the endpoints expected
 * for them. It is used twice: first directly against the routing function, then over TLS against a
 * running sandbox, whose recorded requests are compared with the table. A separate set of
 * handwritten hosts and paths covers spellings that must still match and near misses that must
 * not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxClient.h"
#include "SandboxEndpoint.h"
#include "request/TKSDKRouter.h"
#include "request/TKSDKServiceContract.h"

namespace trakelle {
namespace {

const std::string kAppId = "1234567890";
const std::vector<std::string> kBaseDomains{std::string(contract::kDefaultBaseDomain)};

struct RoutedURL {
  std::string url;
  SandboxEndpoint expected;
};

// Every URL the client's router builds, for the per-app router and the tracking domain, and
// the endpoint the service must see in it.
std::vector<RoutedURL> clientURLs(const TKSDKRouter& router, bool trackingDomain) {
  // The tracking-domain flag changes the URLs made here and the deferred deep link. The other
  // entries come out the same for both values, so a caller that tries both will see them twice.
  const auto compose = [&](TKSDKEventOptions options) {
    return router.composeUrlForServerCall(options, contract::kSDKVersion, contract::kServerAPIVersion, kAppId,
                                          trackingDomain);
  };
  TKSDKRouter::ConversionValueURLParams cv;
  cv.UID = "uid";
  cv.appleAppID = kAppId;
  // A few router methods return a callable instead of a string, hence the second pair of
  // parentheses on those entries.
  return {
      {compose(0x100), SandboxEndpoint::Launch},
      {compose(0x1900), SandboxEndpoint::FirstLaunch},
      {compose(0x80), SandboxEndpoint::InAppEvent},
      {compose(0x500), SandboxEndpoint::SearchAdsLaunch},
      {compose(0x90), SandboxEndpoint::ValidatedPurchaseEvent},
      {compose(0x20), SandboxEndpoint::ValidateAndLog},
      {compose(0x84), SandboxEndpoint::AdRevenue},
      {compose(0x8), SandboxEndpoint::AdImpression},
      {compose(0x2), SandboxEndpoint::SubscriptionValidation},
      {compose(0x1), SandboxEndpoint::PurchaseValidation},
      {router.GCDURLWithAppId("id" + kAppId, "uid")(), SandboxEndpoint::ConversionData},
      {router.statsURL(kAppId), SandboxEndpoint::Statistics},
      {router.remoteDebugURL(kAppId, true), SandboxEndpoint::RemoteDebug},
      {router.remoteDebugV2URL(kAppId), SandboxEndpoint::RemoteDebugV2},
      {router.exceptionManagerURL(), SandboxEndpoint::ExceptionManager},
      {router.registerUninstallURL(contract::kServerAPIVersion, contract::kSDKVersion, kAppId, "token"),
       SandboxEndpoint::UninstallRegistration},
      {router.waypathBaseURL("/shortlink-sdk/v2/abc"), SandboxEndpoint::BrandedLink},
      {router.receiptValidationURL(kAppId, "uid", "key", false, "t1", false), SandboxEndpoint::ReceiptValidation},
      {router.DDLURL(kAppId, contract::kServerAPIVersion, "sig", trackingDomain), SandboxEndpoint::DeferredDeepLink},
      {router.reinstallURL()(), SandboxEndpoint::ReinstallDetection},
      {router.SKANErrorURL()(), SandboxEndpoint::SKANErrorReport},
      {router.skRulesURL("uid", kAppId, "USD", contract::kSDKVersion, "17.4"), SandboxEndpoint::SKRules},
      {router.conversionValueURL(cv), SandboxEndpoint::ConversionValue},
  };
}

std::pair<std::string, std::string> hostAndPath(const std::string& url) {
  const std::size_t hostStart = url.find("://") + 3;
  const std::size_t pathStart = url.find('/', hostStart);
  const std::size_t queryStart = std::min(url.find('?', pathStart), url.size());
  return {url.substr(hostStart, pathStart - hostStart), url.substr(pathStart, queryStart - pathStart)};
}

TEST(SandboxRoutingTest, EveryURLTheClientBuildsReachesItsEndpoint) {
  // Covers the three ways a router is set up here: by app id, by host with a prefix, and by host
  // without one.
  for (const auto& router : {TKSDKRouter::withAppleId(kAppId), TKSDKRouter::withHost("localhost", "qa-"),
                             TKSDKRouter::withHost("localhost", std::nullopt)}) {
    for (const bool trackingDomain : {false, true}) {
      for (const auto& [url, expected] : clientURLs(router, trackingDomain)) {
        const auto [host, path] = hostAndPath(url);
        // Comparing names instead of enum values makes a failure readable.
        EXPECT_EQ(nameOf(endpointForRequest(host, path, kBaseDomains)), nameOf(expected)) << url;
      }
    }
  }
}

TEST(SandboxRoutingTest, HostsAndPathsThatAreNoEndpoint) {
  struct Case {
    std::string host;
    std::string path;
    SandboxEndpoint expected;
  };
  // The first label, less any prefix such as "abc123-", picks the service, and then the path must
  // fit it. The version segment may not be empty, so "/api//iosevent" is refused, and nothing may
  // follow the last segment. The bare base domain has no service label to read. The configuration
  // host takes an arbitrary path.
  const std::vector<Case> cases = {
      // A port, capitals and a trailing root dot do not change the host.
      {"ABC123-Launches.Trakelle.com:443", "/api/v6.14/iosevent", SandboxEndpoint::Launch},
      {"abc123-launches.trakelle.com.", "/api/v6.14/iosevent", SandboxEndpoint::Launch},
      // A custom domain is read by its first label.
      {"inapps.example.org", "/api/v6.14/iosevent", SandboxEndpoint::InAppEvent},
      // The label decides, and a known label with a path it does not serve is nothing.
      {"abc123-launches.trakelle.com", "/stats", SandboxEndpoint::Unknown},
      {"abc123-launches.trakelle.com", "/api/v6.14/iosevent/extra", SandboxEndpoint::Unknown},
      {"abc123-launches.trakelle.com", "/api//iosevent", SandboxEndpoint::Unknown},
      {"abc123-nothing.trakelle.com", "/api/v6.14/iosevent", SandboxEndpoint::Unknown},
      {"trakelle.com", "/api/v6.14/iosevent", SandboxEndpoint::Unknown},
      {"", "/", SandboxEndpoint::Unknown},
      // Labels that end alike stay apart.
      {"abc123-validate-log.trakelle.com", "/api/v1.0/ios/validateAndLog", SandboxEndpoint::ValidateAndLog},
      {"abc123-validate.trakelle.com", "/api/v1.0/ios/validateAndLog", SandboxEndpoint::Unknown},
      {"abc123-cdn-settings-test.trakelle.com", "/any/path.json", SandboxEndpoint::Configuration},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameOf(endpointForRequest(c.host, c.path, kBaseDomains)), nameOf(c.expected)) << c.host << c.path;
  }
}

// Over the network: the certificate names every host the router builds (TLS verifies),
// and the sandbox records each request under its endpoint.
TEST(SandboxRoutingTest, TheCertificateCoversEveryServiceHost) {
  Sandbox::Options options;
  // Added to the default domains before the start, because the sandbox needs the name when it sets
  // up its certificate and routing.
  options.baseDomains.push_back("sandbox.localhost");
  auto sandbox = Sandbox::start(options);
  ASSERT_TRUE(sandbox);
  std::vector<RoutedURL> urls;
  for (const auto& router : {TKSDKRouter::withAppleId(kAppId), TKSDKRouter::withHost("localhost", std::nullopt),
                             TKSDKRouter::withHost("sandbox.localhost", "qa-")}) {
    for (const bool trackingDomain : {false, true}) {
      // The order is kept, since the recorded requests are matched to this list by position. Three
      // routers, two flag values and 23 URLs make 138 requests.
      for (const auto& routed : clientURLs(router, trackingDomain)) urls.push_back(routed);
    }
  }

  SandboxClient client(*sandbox);
  for (const auto& [url, expected] : urls) {
    const auto exchange = client.get(url);
    // CURLE_OK means the TLS handshake, including the host name check, and the transfer succeeded.
    // The HTTP status is not looked at, as routing is judged from the records below.
    EXPECT_EQ(exchange.code, CURLE_OK) << url << ": " << curl_easy_strerror(exchange.code);
  }
  const auto recorded = sandbox->requests();
  // Must hold before the loop indexes both lists. A request that was lost or recorded twice would
  // also shift the pairs after it.
  ASSERT_EQ(recorded.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The requests are sent one after another, so record i belongs to URL i. The full URL has to
    // survive the trip, query included.
    EXPECT_EQ(recorded[i].url(), urls[i].url);
    EXPECT_EQ(nameOf(recorded[i].endpoint), nameOf(urls[i].expected)) << urls[i].url;
  }

  // A host outside the certificate is refused by the client's own verification.
  EXPECT_EQ(client.get("https://launches.example.org/api/v6.14/iosevent").code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace trakelle
