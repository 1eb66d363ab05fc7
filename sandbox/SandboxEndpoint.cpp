/*
 * Works out which kind of service request a host and path stand for. The host is lower-cased and
 * stripped of its port, the base domain is cut off, and the longest known service label at the end
 * of what remains is picked. That label and the path are then looked up in a fixed table, where
 * the first matching row decides and no match means Unknown. E-mail clicks have no row in the
 * table, so this lookup never returns that kind. The remaining functions give each kind its
 * readable name and tell which kinds are signed or encrypted.
 */
#include "SandboxEndpoint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "request/TKSDKServiceContract.h"

namespace trakelle {

namespace {

namespace label = contract::hostlabel;

namespace path = contract::servicepath;

// Path patterns: "*" stands for one or more characters within a path segment (a version, an
// app id); "**" alone accepts any path, for services whose paths this side does not pin down.
constexpr std::string_view kAnyPath = "**";

// The label is only a view and must refer to text that lives as long as the table, as the
// contract's constants do. The path is an owned string because pattern() builds a new one.
struct Route {
  std::string_view label;
  std::string path;
  SandboxEndpoint endpoint;
};

// The contract's paths, each value the client fills in ("%@") accepted as a wildcard.
std::string pattern(std::string_view servicePath) {
  std::string out;
  for (std::size_t i = 0; i < servicePath.size(); ++i) {
    if (servicePath.substr(i, 2) == "%@") {
      out.push_back('*');
      // Together with the loop's own step this skips both characters of the placeholder.
      ++i;
    } else {
      out.push_back(servicePath[i]);
    }
  }
  return out;
}

// Built once, on first use. Rows are tried from the top, so order matters only between rows with
// the same label whose patterns could both match a path; the more specific one belongs first.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {label::kLaunches, pattern(path::kEvent), SandboxEndpoint::Launch},
      {label::kConversions, pattern(path::kEvent), SandboxEndpoint::FirstLaunch},
      {label::kInAppEvents, pattern(path::kEvent), SandboxEndpoint::InAppEvent},
      {label::kSearchAdsAttribution, pattern(path::kEvent), SandboxEndpoint::SearchAdsLaunch},
      {label::kValidatedPurchaseEvent, pattern(path::kEvent), SandboxEndpoint::ValidatedPurchaseEvent},
      {label::kValidateAndLog, pattern(path::kValidateAndLog), SandboxEndpoint::ValidateAndLog},
      {label::kAdRevenue, pattern(path::kAdRevenue), SandboxEndpoint::AdRevenue},
      {label::kAdRevenue, pattern(path::kAdImpression), SandboxEndpoint::AdImpression},
      {label::kSubscriptionValidation, pattern(path::kSubscriptionValidation), SandboxEndpoint::SubscriptionValidation},
      {label::kPurchaseValidation, pattern(path::kPurchaseValidation), SandboxEndpoint::PurchaseValidation},
      {label::kConversionData, pattern(path::kConversionData), SandboxEndpoint::ConversionData},
      {label::kStatistics, pattern(path::kStatistics), SandboxEndpoint::Statistics},
      {label::kMonitoring, pattern(path::kRemoteDebug), SandboxEndpoint::RemoteDebug},
      {label::kMonitoring, pattern(path::kRemoteDebugV2), SandboxEndpoint::RemoteDebugV2},
      {label::kMonitoring, pattern(path::kExceptionManager), SandboxEndpoint::ExceptionManager},
      {label::kUninstallRegistration, pattern(path::kEvent), SandboxEndpoint::UninstallRegistration},
      {label::kBrandedLink, std::string(kAnyPath), SandboxEndpoint::BrandedLink},
      {label::kReceiptValidationServer, pattern(path::kReceiptValidation), SandboxEndpoint::ReceiptValidation},
      {label::kDeferredDeepLink, pattern(path::kDeferredDeepLink), SandboxEndpoint::DeferredDeepLink},
      {label::kReinstallDetection, pattern(path::kReinstallDetection), SandboxEndpoint::ReinstallDetection},
      {label::kSKANErrorReport, pattern(path::kSKANErrorReport), SandboxEndpoint::SKANErrorReport},
      {label::kSKRules, pattern(path::kSKRules), SandboxEndpoint::SKRules},
      {label::kConversionValue, pattern(path::kConversionValue), SandboxEndpoint::ConversionValue},
      {label::kConfigurationCDN, std::string(kAnyPath), SandboxEndpoint::Configuration},
      {label::kConfigurationCDNTest, std::string(kAnyPath), SandboxEndpoint::Configuration},
  };
  return table;
}

// Matches the whole path, not just its beginning. Plain characters are compared one by one, and
// each star tries every length it may take, calling itself for the rest.
bool matchesPath(std::string_view pattern, std::string_view path) {
  if (pattern == kAnyPath) return true;
  while (!pattern.empty()) {
    if (pattern.front() == '*') {
      pattern.remove_prefix(1);
      // A star stops at the next slash, or at the end of the path if there is none. Where the path
      // is already at a slash or used up, the limit is 0, the loop does not run and the match
      // fails, since a star needs at least one character.
      const std::size_t segmentEnd = std::min(path.find('/'), path.size());
      for (std::size_t taken = 1; taken <= segmentEnd; ++taken) {
        if (matchesPath(pattern, path.substr(taken))) return true;
      }
      return false;
    }
    if (path.empty() || path.front() != pattern.front()) return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  // Path left over after the pattern is used up means no match.
  return path.empty();
}

std::string normalisedHost(std::string_view host) {
  // The port goes before the trailing dots, as the dots of "Host.test.:8080" are at the end only
  // once the port is gone; the result is "host.test". A host with a bracket is an IPv6 literal,
  // whose last colon may be part of the address, so it is left whole.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  // The character is taken as unsigned because tolower is undefined for negative values, which
  // bytes above 127 would be as a signed char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test has to come first: with a longer suffix the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Prefix and label, without the base domain.
std::string_view prefixedLabel(std::string_view host, std::span<const std::string> baseDomains) {
  // The host must have at least one character and a dot before the domain. So "x.example.com" is
  // under "example.com", while "example.com" itself and "xexample.com" are not. The host arrives
  // in lower case, so a base domain matches only if it is given in lower case too.
  const auto under = [&](std::string_view domain) {
    return !domain.empty() && host.size() > domain.size() + 1 && endsWith(host, domain) &&
           host[host.size() - domain.size() - 1] == '.';
  };
  // The first base domain that fits decides, so where one lies under another their order matters.
  // The result is a view into the host and lasts only as long as the caller's string.
  for (const std::string& domain : baseDomains) {
    if (under(domain)) return host.substr(0, host.size() - domain.size() - 1);
  }
  if (under("localhost")) return host.substr(0, host.size() - std::string_view("localhost").size() - 1);
  // Any other host is cut at its first dot, "abc.games.test" giving "abc"; a host without a dot is
  // kept whole.
  return host.substr(0, host.find('.'));
}

}  // namespace

// These texts also become the "kind" of a console entry and the start of several subject lines, so
// a change here shows up there. The switch has no default, which lets a compiler warn when a new
// kind has no name.
std::string_view nameOf(SandboxEndpoint endpoint) {
  switch (endpoint) {
    case SandboxEndpoint::Launch: return "launch";
    case SandboxEndpoint::FirstLaunch: return "first launch";
    case SandboxEndpoint::InAppEvent: return "in-app event";
    case SandboxEndpoint::SearchAdsLaunch: return "search-ads launch";
    case SandboxEndpoint::ValidatedPurchaseEvent: return "validated purchase event";
    case SandboxEndpoint::ValidateAndLog: return "validate and log";
    case SandboxEndpoint::AdRevenue: return "ad revenue";
    case SandboxEndpoint::AdImpression: return "ad impression";
    case SandboxEndpoint::SubscriptionValidation: return "subscription validation";
    case SandboxEndpoint::PurchaseValidation: return "purchase validation";
    case SandboxEndpoint::ConversionData: return "conversion data";
    case SandboxEndpoint::Statistics: return "statistics";
    case SandboxEndpoint::RemoteDebug: return "remote debug";
    case SandboxEndpoint::RemoteDebugV2: return "remote debug v2";
    case SandboxEndpoint::ExceptionManager: return "exception manager";
    case SandboxEndpoint::UninstallRegistration: return "uninstall registration";
    case SandboxEndpoint::BrandedLink: return "branded link";
    case SandboxEndpoint::ReceiptValidation: return "receipt validation";
    case SandboxEndpoint::DeferredDeepLink: return "deferred deep link";
    case SandboxEndpoint::ReinstallDetection: return "reinstall detection";
    case SandboxEndpoint::SKANErrorReport: return "SKAN report";
    case SandboxEndpoint::SKRules: return "SK rules";
    case SandboxEndpoint::ConversionValue: return "conversion value";
    case SandboxEndpoint::Configuration: return "configuration";
    case SandboxEndpoint::EmailClick: return "e-mail click";
    case SandboxEndpoint::Unknown: break;
  }
  return "unknown";
}

bool isSignedEndpoint(SandboxEndpoint endpoint) {
  switch (endpoint) {
    case SandboxEndpoint::Launch:
    case SandboxEndpoint::FirstLaunch:
    case SandboxEndpoint::InAppEvent:
    case SandboxEndpoint::SearchAdsLaunch:
    case SandboxEndpoint::ValidatedPurchaseEvent:
    case SandboxEndpoint::ValidateAndLog:
    case SandboxEndpoint::AdRevenue:
    case SandboxEndpoint::AdImpression:
    case SandboxEndpoint::SubscriptionValidation:
    case SandboxEndpoint::PurchaseValidation: return true;
    // A new kind counts as unsigned until it is listed above, and through isEncryptedEndpoint as
    // unencrypted too.
    default: return false;
  }
}

bool isEncryptedEndpoint(SandboxEndpoint endpoint) {
  return isSignedEndpoint(endpoint) || endpoint == SandboxEndpoint::RemoteDebugV2;
}

SandboxEndpoint endpointForRequest(std::string_view host, std::string_view path,
                                   std::span<const std::string> baseDomains) {
  // Kept in a local variable because the remainder below is a view into it.
  const std::string normalised = normalisedHost(host);
  const std::string_view remainder = prefixedLabel(normalised, baseDomains);

  // The prefix is free text put right in front of the label, so the label is the longest
  // known one the remainder ends with.
  std::string_view label;
  for (const std::string_view candidate : contract::kAllHostLabels) {
    // Only a strictly longer candidate replaces the current one. If both "data" and "appdata" were
    // labels, "myappdata" would give "appdata" whichever came first in the list.
    if (candidate.size() > label.size() && endsWith(remainder, candidate)) label = candidate;
  }
  if (label.empty()) return SandboxEndpoint::Unknown;

  for (const Route& route : routes()) {
    // The label is settled by now: if none of its rows accepts the path, the answer is Unknown,
    // and no shorter label is tried.
    if (route.label == label && matchesPath(route.path, path)) return route.endpoint;
  }
  return SandboxEndpoint::Unknown;
}

}  // namespace trakelle
