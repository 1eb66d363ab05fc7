#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trakelle {

// What a request to the service is, as the service tells it: by the host's service label
// and the path. Several kinds share a label (ad revenue and ad impressions, the monitoring
// endpoints) and are told apart by path; the event kinds share a path and differ only in
// their label.
enum class SandboxEndpoint {
  Launch,
  FirstLaunch,
  InAppEvent,
  SearchAdsLaunch,
  ValidatedPurchaseEvent,
  ValidateAndLog,
  AdRevenue,
  AdImpression,
  SubscriptionValidation,
  PurchaseValidation,
  ConversionData,
  Statistics,
  RemoteDebug,
  RemoteDebugV2,
  ExceptionManager,
  UninstallRegistration,
  BrandedLink,
  ReceiptValidation,
  DeferredDeepLink,
  ReinstallDetection,
  SKANErrorReport,
  SKRules,
  ConversionValue,
  Configuration,
  // A click-tracking link of an e-mail service (a host under one of the sandbox's e-mail
  // service domains), followed by the client when a link opens the app.
  EmailClick,
  Unknown,
};

// A readable name for transcripts and test output ("first launch", "ad revenue").
std::string_view nameOf(SandboxEndpoint endpoint);

// Request records the client sends through its signing path: encrypted with the app's
// developer key and carrying "cksm_v2" and "ref".
bool isSignedEndpoint(SandboxEndpoint endpoint);
// Bodies the client encrypts with the developer key (the signed ones and a few uploads).
bool isEncryptedEndpoint(SandboxEndpoint endpoint);

// The endpoint a request is for. `host` is the Host header (a port is ignored); a service
// host is an optional prefix, the service's label, a point and a base domain. Hosts under
// one of `baseDomains` or "localhost" are read that way; any other host is read by its first
// DNS label, so a custom host chosen by the app still routes.
SandboxEndpoint endpointForRequest(std::string_view host, std::string_view path,
                                   std::span<const std::string> baseDomains);

}  // namespace trakelle
