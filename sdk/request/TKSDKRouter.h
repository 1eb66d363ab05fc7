#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/TKSDKEventOptions.h"

namespace trakelle {

// Turns requests into the URLs of the service endpoints that handle them. Every service
// has a host of its own: prefix + the service's host label + "." + the base domain.
//
// A router never changes once built; the facade replaces it when the app id or a custom
// host is set, so a router can be shared freely across queues. URLs come back as text, not
// percent-encoded: the values are the callers' and so is the encoding.
class TKSDKRouter {
 public:
  enum HostType : std::int64_t {
    HostTypePerApp = 0,   // derived per-app prefix on the default domain
    HostTypeDefault = 1,  // placeholder until the app id is known
    HostTypeCustom = 2,   // host (and prefix) chosen by the host application
  };

  // The endpoints a buffered request can go to, chosen from its options.
  enum class Endpoint {
    AdRevenue,
    AdImpression,
    PurchaseValidation,
    SubscriptionValidation,
    SearchAdsAttribution,
    Conversions,
    ValidateAndLog,
    ValidatedPurchaseEvent,
    InAppEvents,
    Launches,
  };

  // The placeholder: no host, no prefix. Nothing is sent through it; setting the app id
  // replaces it.
  TKSDKRouter();
  // The default domain with the prefix derived from the app id.
  static TKSDKRouter withAppleId(std::string_view appleAppId);
  // A host chosen by the host application; no prefix given means none at all.
  static TKSDKRouter withHost(std::optional<std::string_view> host, std::optional<std::string_view> hostPrefix);

  const std::optional<std::string>& host() const noexcept { return host_; }
  const std::optional<std::string>& hostPrefix() const noexcept { return hostPrefix_; }
  const std::optional<std::string>& CDNPrefix() const noexcept { return CDNPrefix_; }
  const std::optional<std::string>& CDNDefaultHost() const noexcept { return CDNDefaultHost_; }
  std::int64_t hostType() const noexcept { return hostType_; }

  // Six characters from [a-z0-9] and "-", derived from the app id's digest, so that each
  // app's traffic lands on hosts of its own without the app id appearing in them. Any text
  // is accepted, the empty one included.
  static std::string getDynamicPrefix(std::string_view appleAppId);
  // A value as it goes into a query: everything but letters, digits and "-._~" is
  // percent-encoded (UTF-8 bytes). The URLs below take their values raw and escape them so.
  static std::string queryValue(std::string_view text);
  // The prefix to use: the tracking-domain prefix replaces the derived one, and goes in
  // front of a custom one.
  std::string getRelevantPrefix(bool isTrackingDomain) const;

  // First matching bit wins: ad revenue, ad impression, purchase validation, subscription
  // validation, search-ads, first launch, validate-and-log, validated purchase, in-app
  // event; anything else is a launch.
  static Endpoint endpointForOptions(TKSDKEventOptions options);

  std::string composeUrlForServerCall(TKSDKEventOptions options, std::string_view SDKVersion,
                                      std::string_view serverVersion, std::string_view appleAppId,
                                      bool isTrackingDomain) const;

  // These build the URL each time they are called (and log it); the router is immutable,
  // so the values they read are the ones it had when asked.
  std::function<std::string()> GCDURLWithAppId(std::string_view appId, std::string_view uid) const;
  std::function<std::string()> SKANErrorURL() const;
  std::function<std::string()> reinstallURL() const;

  std::string statsURL(std::string_view appId) const;
  std::string remoteDebugURL(std::string_view appId, bool anonymizeUser) const;
  std::string remoteDebugV2URL(std::string_view appId) const;
  std::string exceptionManagerURL() const;
  // The device token is only logged, beside the URL.
  std::string registerUninstallURL(std::string_view serverVersion, std::string_view libraryVersion,
                                   std::string_view appId, std::string_view deviceToken) const;
  std::string skRulesURL(std::string_view uid, std::string_view appleAppID, std::string_view currencyCode,
                         std::string_view sdkVersion, std::string_view osVersion) const;
  // `path` starts with "/".
  std::string waypathBaseURL(std::string_view path) const;
  std::string DDLURL(std::string_view appleAppId, std::string_view serverVersion, std::string_view hmacSig,
                     bool isTrackingDomain) const;
  std::string inAppReceiptValidationURL(std::string_view serverVersion, std::string_view appleAppID,
                                        std::string_view libraryVersion) const;
  std::string inAppReceiptValidationV2URL(std::string_view appleAppID) const;
  std::string receiptValidationURL(std::string_view appId, std::string_view trakelleUID,
                                   std::string_view trakelleDevKey, bool isSandbox, std::string_view transactionId,
                                   bool skipAdvancedJailbreakValidation) const;

  // The sixteen query values of a server-side conversion-value request, in query order.
  struct ConversionValueURLParams {
    std::string UID;
    std::string appleAppID;
    std::string trigger;
    std::string counter;
    std::string iaecounter;
    std::string requestTimestampStr;
    std::string SKS2SPreviousResponseTime;
    std::string SKS2SPreviousUpdateTime;
    std::string SKPreviousUpdateConversionValueStatus;
    std::string SKS2SPreviousResponseCodeString;
    std::string sessionDuration;
    std::string osVersion;
    std::string sdkVersion;
    std::string bundleId;
    std::string deviceModel;
    std::string gcvTransactionId;
  };
  std::string conversionValueURL(const ConversionValueURLParams& params) const;

 private:
  // "https://" + prefix + label + "." + host + path and query.
  std::string url(std::string_view prefix, std::string_view label, std::string_view pathAndQuery) const;
  std::string url(std::string_view label, std::string_view pathAndQuery) const;

  std::optional<std::string> host_;
  std::optional<std::string> hostPrefix_;
  std::optional<std::string> CDNPrefix_;
  std::optional<std::string> CDNDefaultHost_;
  std::int64_t hostType_ = HostTypeDefault;
};

}  // namespace trakelle
