#include "request/TKSDKRouter.h"

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "diagnostics/TKSDKLog.h"
#include "platform/net/URL.h"
#include "request/TKSDKServiceContract.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {

namespace label = contract::hostlabel;

// Fills each "%@" of a path pattern with the next value, so the patterns below read exactly
// as the service documents its endpoints. Values are escaped as query values: an "&" or "+"
// in a currency or an id would otherwise end or change the parameter it sits in.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::size_t total = pattern.size();
  for (const auto value : values) total += value.size();
  std::string out;
  out.reserve(total);
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '@') {
      if (next != values.end()) out.append(TKSDKRouter::queryValue(*next++));
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// Standard Base64 with padding, no line breaks: the alphabet the prefix is drawn from.
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(group >> 18) & 0x3F]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

// Absent reads as empty. The view points into the optional's own string, so it must not outlive
// it.
std::string_view text(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

namespace servicepath = contract::servicepath;

// A service's path with the query its requests carry.
std::string withQuery(std::string_view path, std::string_view query) {
  std::string out(path);
  out += '?';
  out += query;
  return out;
}

const std::string& eventPath() {
  static const auto* path = new std::string(withQuery(servicepath::kEvent, "app_id=%@&buildnumber=%@"));
  return *path;
}

// Which values an endpoint's path takes, in order.
enum class PathValues { VersionAndAppId, AppIdOnly, EventValues };

// The label only views its text, while the path is an owned string because withQuery assembles it
// at run time.
struct EndpointRoute {
  std::string_view label;
  std::string path;
  PathValues values;
};

EndpointRoute routeFor(TKSDKRouter::Endpoint endpoint) {
  using Endpoint = TKSDKRouter::Endpoint;
  switch (endpoint) {
    case Endpoint::AdRevenue:
      return {label::kAdRevenue, withQuery(servicepath::kAdRevenue, "app_id=%@"), PathValues::VersionAndAppId};
    case Endpoint::AdImpression:
      return {label::kAdRevenue, withQuery(servicepath::kAdImpression, "app_id=%@"), PathValues::VersionAndAppId};
    case Endpoint::PurchaseValidation:
      return {label::kPurchaseValidation, withQuery(servicepath::kPurchaseValidation, "app_id=%@"),
              PathValues::AppIdOnly};
    case Endpoint::SubscriptionValidation:
      return {label::kSubscriptionValidation, withQuery(servicepath::kSubscriptionValidation, "app_id=%@"),
              PathValues::AppIdOnly};
    case Endpoint::SearchAdsAttribution: return {label::kSearchAdsAttribution, eventPath(), PathValues::EventValues};
    case Endpoint::Conversions: return {label::kConversions, eventPath(), PathValues::EventValues};
    case Endpoint::ValidateAndLog:
      return {label::kValidateAndLog, withQuery(servicepath::kValidateAndLog, "app_id=id%@"), PathValues::AppIdOnly};
    case Endpoint::ValidatedPurchaseEvent:
      return {label::kValidatedPurchaseEvent, eventPath(), PathValues::EventValues};
    case Endpoint::InAppEvents: return {label::kInAppEvents, eventPath(), PathValues::EventValues};
    case Endpoint::Launches: break;
  }
  return {label::kLaunches, eventPath(), PathValues::EventValues};
}

}  // namespace

TKSDKRouter::TKSDKRouter() = default;

// The same app id leads to the same host names each time, as the prefix is derived from nothing
// else. The CDN gets the same prefix and domain as the other traffic.
TKSDKRouter TKSDKRouter::withAppleId(std::string_view appleAppId) {
  TKSDKRouter router;
  router.host_ = std::string(contract::kDefaultBaseDomain);
  router.CDNDefaultHost_ = std::string(contract::kDefaultBaseDomain);
  router.hostPrefix_ = getDynamicPrefix(appleAppId);
  router.CDNPrefix_ = router.hostPrefix_;
  router.hostType_ = HostTypePerApp;
  return router;
}

TKSDKRouter TKSDKRouter::withHost(std::optional<std::string_view> host, std::optional<std::string_view> hostPrefix) {
  TKSDKRouter router;
  if (host) router.host_ = std::string(*host);
  router.hostPrefix_ = std::string(hostPrefix.value_or(std::string_view()));
  // The configuration CDN stays on the service's own domain unless the app moved its
  // traffic to a host of its own.
  router.CDNDefaultHost_ =
      std::string(!host || *host == contract::kDefaultBaseDomain ? contract::kDefaultBaseDomain : *host);
  router.CDNPrefix_ = std::string();
  router.hostType_ = HostTypeCustom;
  return router;
}

std::string TKSDKRouter::queryValue(std::string_view text) {
  return URL::addingPercentEncoding(text, URLAllowedCharacters::unreserved);
}

// Takes the first six letters or digits of the Base64 text of the app id's SHA-256, lowercased,
// and adds a hyphen. A text starting "aB+9/xYz" gives "ab9xyz-". Any change to these steps moves
// every app to a different host name.
std::string TKSDKRouter::getDynamicPrefix(std::string_view appleAppId) {
  const auto encoded = base64(TrakelleUtils::sha256InBytes(appleAppId));
  std::string prefix;
  prefix.reserve(7);
  for (const char c : encoded) {
    // isalnum and tolower need a value in the unsigned char range; a negative char would be
    // undefined behaviour.
    const auto byte = static_cast<unsigned char>(c);
    // Skips "+", "/" and "=", which cannot appear in a host name.
    if (!std::isalnum(byte)) continue;
    prefix.push_back(static_cast<char>(std::tolower(byte)));
    if (prefix.size() == 6) break;
  }
  prefix.push_back('-');
  return prefix;
}

// On a tracking domain the fixed tracking prefix comes first and only a custom host's own prefix
// follows it. The per-app prefix is left out there.
std::string TKSDKRouter::getRelevantPrefix(bool isTrackingDomain) const {
  if (!isTrackingDomain) return std::string(text(hostPrefix_));
  std::string prefix(contract::kTrackingDomainPrefix);
  if (hostType_ == HostTypeCustom) prefix.append(text(hostPrefix_));
  return prefix;
}

TKSDKRouter::Endpoint TKSDKRouter::endpointForOptions(TKSDKEventOptions options) {
  // The order is the precedence: the first entry whose bit is set wins. First launch together with
  // validate-and-log goes to Conversions, and options with none of these bits go to Launches.
  static constexpr std::pair<TKSDKEventOptions, Endpoint> kPrecedence[] = {
      {TKSDKEventOptionAdRevenue, Endpoint::AdRevenue},
      {TKSDKEventOptionAdImpression, Endpoint::AdImpression},
      {TKSDKEventOptionPurchaseValidation, Endpoint::PurchaseValidation},
      {TKSDKEventOptionSubscriptionValidation, Endpoint::SubscriptionValidation},
      {TKSDKEventOptionSearchAdsLaunch, Endpoint::SearchAdsAttribution},
      {TKSDKEventOptionFirstLaunch, Endpoint::Conversions},
      {TKSDKEventOptionValidateAndLog, Endpoint::ValidateAndLog},
      {TKSDKEventOptionValidatedPurchase, Endpoint::ValidatedPurchaseEvent},
      {TKSDKEventOptionInAppEvent, Endpoint::InAppEvents},
  };
  for (const auto& [bit, endpoint] : kPrecedence) {
    if ((options & bit) != 0) return endpoint;
  }
  return Endpoint::Launches;
}

std::string TKSDKRouter::composeUrlForServerCall(TKSDKEventOptions options, std::string_view SDKVersion,
                                                 std::string_view serverVersion, std::string_view appleAppId,
                                                 bool isTrackingDomain) const {
  const auto route = routeFor(endpointForOptions(options));
  // The values follow the endpoint that won rather than the option bits on their own: a
  // combination such as first launch plus validate-and-log would otherwise fill the event
  // path with the app id alone and produce a malformed URL.
  std::string pathAndQuery;
  switch (route.values) {
    case PathValues::VersionAndAppId: pathAndQuery = fill(route.path, {SDKVersion, appleAppId}); break;
    case PathValues::AppIdOnly: pathAndQuery = fill(route.path, {appleAppId}); break;
    case PathValues::EventValues: pathAndQuery = fill(route.path, {serverVersion, appleAppId, SDKVersion}); break;
  }
  return url(getRelevantPrefix(isTrackingDomain), route.label, pathAndQuery);
}

std::function<std::string()> TKSDKRouter::GCDURLWithAppId(std::string_view appId, std::string_view uid) const {
  return [router = *this, appId = std::string(appId), uid = std::string(uid)] {
    auto built =
        router.url(label::kConversionData, fill(withQuery(servicepath::kConversionData, "device_id=%@"), {appId, uid}));
    tklog("[GCD-B01] GCD 5.0 URL: %@", built);
    return built;
  };
}

// Captures a copy of the router like GCDURLWithAppId; the path is used without filling, so a
// placeholder in it would stay as text.
std::function<std::string()> TKSDKRouter::SKANErrorURL() const {
  return [router = *this] {
    auto built = router.url(label::kSKANErrorReport, servicepath::kSKANErrorReport);
    tklog("[SKAN] URL: %@", built);
    return built;
  };
}

std::function<std::string()> TKSDKRouter::reinstallURL() const {
  return [router = *this] {
    auto built = router.url(label::kReinstallDetection, servicepath::kReinstallDetection);
    tklog("[ReinstallDetection] URL: %@\n", built);
    return built;
  };
}

// Uses the router's plain prefix; the tracking domain applies only to composeUrlForServerCall and
// DDLURL.
std::string TKSDKRouter::statsURL(std::string_view appId) const {
  return url(label::kStatistics, fill(withQuery(servicepath::kStatistics, "app_id=%@"), {appId}));
}

std::string TKSDKRouter::remoteDebugURL(std::string_view appId, bool anonymizeUser) const {
  return url(label::kMonitoring, fill(withQuery(servicepath::kRemoteDebug, "app_id=%@&device_tracking_disabled=%@"),
                                      {appId, anonymizeUser ? "true" : "false"}));
}

// Differs from remoteDebugURL in the "id" before the app id and in sending
// device_tracking_disabled as a fixed false.
std::string TKSDKRouter::remoteDebugV2URL(std::string_view appId) const {
  return url(label::kMonitoring,
             fill(withQuery(servicepath::kRemoteDebugV2, "app_id=id%@&device_tracking_disabled=false"), {appId}));
}

std::string TKSDKRouter::exceptionManagerURL() const { return url(label::kMonitoring, servicepath::kExceptionManager); }

std::string TKSDKRouter::registerUninstallURL(std::string_view serverVersion, std::string_view libraryVersion,
                                              std::string_view appId, std::string_view deviceToken) const {
  auto built = url(label::kUninstallRegistration, fill(withQuery(servicepath::kEvent, "buildnumber=%@&app_id=%@"),
                                                       {serverVersion, libraryVersion, appId}));
  tklog("[REGISTER UNINSTALL] URL: %@ (with token: %@)", built, deviceToken);
  return built;
}

std::string TKSDKRouter::skRulesURL(std::string_view uid, std::string_view appleAppID, std::string_view currencyCode,
                                    std::string_view sdkVersion, std::string_view osVersion) const {
  auto built = url(label::kSKRules,
                   fill(withQuery(servicepath::kSKRules, "uid=%@&app_id=id%@&currency=%@&sdk_version=%@&os_version=%@"),
                        {uid, appleAppID, currencyCode, sdkVersion, osVersion}));
  tklog("[SKAd] URL: %@\n", built);
  return built;
}

// The path follows the domain directly, so it has to bring its own leading slash.
std::string TKSDKRouter::waypathBaseURL(std::string_view path) const {
  auto built = url(label::kBrandedLink, path);
  tklog("Shortlink found. Executing: %@", built);
  return built;
}

std::string TKSDKRouter::DDLURL(std::string_view appleAppId, std::string_view serverVersion, std::string_view hmacSig,
                                bool isTrackingDomain) const {
  auto built = url(getRelevantPrefix(isTrackingDomain), label::kDeferredDeepLink,
                   fill(withQuery(servicepath::kDeferredDeepLink, "sdk_version=%@&tk_sig=%@"),
                        {appleAppId, serverVersion, hmacSig}));
  tklog("[DDL] URL: %@\n", built);
  return built;
}

std::string TKSDKRouter::inAppReceiptValidationURL(std::string_view serverVersion, std::string_view appleAppID,
                                                   std::string_view libraryVersion) const {
  return url(label::kValidatedPurchaseEvent, fill(eventPath(), {serverVersion, appleAppID, libraryVersion}));
}

std::string TKSDKRouter::inAppReceiptValidationV2URL(std::string_view appleAppID) const {
  return url(label::kValidateAndLog, fill(withQuery(servicepath::kValidateAndLog, "app_id=id%@"), {appleAppID}));
}

std::string TKSDKRouter::receiptValidationURL(std::string_view appId, std::string_view trakelleUID,
                                              std::string_view trakelleDevKey, bool isSandbox,
                                              std::string_view transactionId,
                                              bool skipAdvancedJailbreakValidation) const {
  return url(label::kReceiptValidationServer,
             fill(withQuery(servicepath::kReceiptValidation,
                            "app_id=%@&trakelle_id=%@&dev_key=%@&sandbox=%@&tran_id=%@&JBDevice=%@"),
                  {appId, trakelleUID, trakelleDevKey, isSandbox ? "true" : "false", transactionId,
                   skipAdvancedJailbreakValidation ? "true" : "false"}));
}

std::string TKSDKRouter::conversionValueURL(const ConversionValueURLParams& p) const {
  return url(
      label::kConversionValue,
      fill(withQuery(servicepath::kConversionValue,
                     "uid=%@&app_id=id%@&trigger=%@&session_counter=%@"
                     "&iaecounter=%@&device_timestamp=%@&prev_response_time=%@"
                     "&prev_update_time=%@&prev_update_value=%@&prev_response_code=%@"
                     "&session_length=%@&os_version=%@&sdk_version=%@&bundle_id=%@"
                     "&device_model=%@&gcv_transaction_id=%@"),
           {p.UID, p.appleAppID, p.trigger, p.counter, p.iaecounter, p.requestTimestampStr, p.SKS2SPreviousResponseTime,
            p.SKS2SPreviousUpdateTime, p.SKPreviousUpdateConversionValueStatus, p.SKS2SPreviousResponseCodeString,
            p.sessionDuration, p.osVersion, p.sdkVersion, p.bundleId, p.deviceModel, p.gcvTransactionId}));
}

std::string TKSDKRouter::url(std::string_view prefix, std::string_view label, std::string_view pathAndQuery) const {
  constexpr std::string_view kScheme = "https://";
  const auto domain = text(host_);
  std::string out;
  out.reserve(kScheme.size() + prefix.size() + label.size() + 1 + domain.size() + pathAndQuery.size());
  out.append(kScheme).append(prefix).append(label).append(".").append(domain).append(pathAndQuery);
  return out;
}

std::string TKSDKRouter::url(std::string_view label, std::string_view pathAndQuery) const {
  return url(text(hostPrefix_), label, pathAndQuery);
}

}  // namespace trakelle
