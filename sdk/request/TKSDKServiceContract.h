#pragma once

// What the client and the attribution service (and the local sandbox that stands in for it)
// must agree on, byte for byte. Change a value here and both sides change together; no other
// file spells these values out, so reference the names below instead of copying literals.
//
// Values that are secrets (keys, passwords) never appear as bare constants: they are
// `ContractSetting`s, whose default lives here and which the host may override at start-up.
// Plain contract values that travel in every request anyway (the salt rides at the tail of
// each encrypted payload, the reference value is sent verbatim) are constants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace trakelle::contract {

// ---------------------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------------------

// Client version: sent as "buildnumber"/"sdk_version", reported in plugin info and signed
// into the checksum.
inline constexpr std::string_view kSDKVersion = "6.14.3";

// Version of the service API the client speaks (the "v%@" of the event endpoints).
inline constexpr std::string_view kServerAPIVersion = "6.14";

// ---------------------------------------------------------------------------------------
// Hosts
//
// A service host is: prefix + label + "." + base domain. Labels are single DNS labels
// (lowercase letters, digits, hyphens) so that the per-app prefix ("abc123-") and the
// tracking-domain prefix ("att-") can be put in front without producing an invalid name.
// ---------------------------------------------------------------------------------------

// The service's public domain, used until the host application names a custom one.
inline constexpr std::string_view kDefaultBaseDomain = "trakelle.com";

namespace hostlabel {
inline constexpr std::string_view kLaunches = "launches";
inline constexpr std::string_view kConversions = "conversions";  // first launch
inline constexpr std::string_view kInAppEvents = "inapps";
inline constexpr std::string_view kSearchAdsAttribution = "attr";
inline constexpr std::string_view kValidatedPurchaseEvent = "validate";  // also receipt validation v1
inline constexpr std::string_view kValidateAndLog = "validate-log";      // also receipt validation v2
inline constexpr std::string_view kAdRevenue = "adrevenue";              // ad revenue and ad impressions
inline constexpr std::string_view kSubscriptionValidation = "subscriptions";
inline constexpr std::string_view kPurchaseValidation = "purchases";
inline constexpr std::string_view kConversionData = "gcdsdk";
inline constexpr std::string_view kStatistics = "stats";
inline constexpr std::string_view kMonitoring = "monitorsdk";  // remote debug v1/v2, exception manager
inline constexpr std::string_view kUninstallRegistration = "register";
inline constexpr std::string_view kBrandedLink = "shortlink";
inline constexpr std::string_view kReceiptValidationServer = "receipts";
inline constexpr std::string_view kDeferredDeepLink = "dlsdk";
inline constexpr std::string_view kReinstallDetection = "reinstall";
inline constexpr std::string_view kSKANErrorReport = "skanreport";
inline constexpr std::string_view kSKRules = "skadsdk";
inline constexpr std::string_view kConversionValue = "cvsdk";
inline constexpr std::string_view kConfigurationCDN = "cdn-settings";
inline constexpr std::string_view kConfigurationCDNTest = "cdn-settings-test";
}  // namespace hostlabel

// Every label once, for the sandbox to route by host and for tests to check that no two
// services collide (the rows that share a host share one entry).
inline constexpr std::array<std::string_view, 22> kAllHostLabels = {
    hostlabel::kLaunches,
    hostlabel::kConversions,
    hostlabel::kInAppEvents,
    hostlabel::kSearchAdsAttribution,
    hostlabel::kValidatedPurchaseEvent,
    hostlabel::kValidateAndLog,
    hostlabel::kAdRevenue,
    hostlabel::kSubscriptionValidation,
    hostlabel::kPurchaseValidation,
    hostlabel::kConversionData,
    hostlabel::kStatistics,
    hostlabel::kMonitoring,
    hostlabel::kUninstallRegistration,
    hostlabel::kBrandedLink,
    hostlabel::kReceiptValidationServer,
    hostlabel::kDeferredDeepLink,
    hostlabel::kReinstallDetection,
    hostlabel::kSKANErrorReport,
    hostlabel::kSKRules,
    hostlabel::kConversionValue,
    hostlabel::kConfigurationCDN,
    hostlabel::kConfigurationCDNTest,
};

// Prefix of the tracking-domain variant of every service host.
inline constexpr std::string_view kTrackingDomainPrefix = "att-";

// ---------------------------------------------------------------------------------------
// Payload encryption
// ---------------------------------------------------------------------------------------

// PBKDF2-HMAC-SHA1 parameters of the body key. The salt is fixed (the receiver also reads it
// from the last 8 bytes of every payload), so the derived key depends only on the
// developer key, which is what lets the client derive it once and cache it.
inline constexpr std::array<std::uint8_t, 8> kKeyDerivationSalt = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xbd, 0x16};
inline constexpr int kKeyDerivationIterations = 10000;
inline constexpr std::size_t kAESKeyLength = 16;
inline constexpr std::size_t kAESBlockLength = 16;  // also the IV length

// ---------------------------------------------------------------------------------------
// Paths
//
// The path of each service, without its query. "%@" stands for a value the client puts
// in (a version, an app id); it never spans a "/". The client fills these in, the sandbox
// routes by them.
// ---------------------------------------------------------------------------------------

namespace servicepath {
inline constexpr std::string_view kEvent = "/api/v%@/iosevent";  // launches, events, uninstall registration
inline constexpr std::string_view kAdRevenue = "/api/v2/generic/v%@/ios";
inline constexpr std::string_view kAdImpression = "/api/v2/log/AdImpression/v%@/ios";
inline constexpr std::string_view kPurchaseValidation = "/api/v1/ios/validate_purchase";
inline constexpr std::string_view kSubscriptionValidation = "/api/v2/ios/validate_subscription";
inline constexpr std::string_view kValidateAndLog = "/api/v1.0/ios/validateAndLog";
inline constexpr std::string_view kConversionData = "/install_data/v5.0/%@";
inline constexpr std::string_view kStatistics = "/stats";
inline constexpr std::string_view kRemoteDebug = "/remote-debug";
inline constexpr std::string_view kRemoteDebugV2 = "/api/remote-debug/v2.0";
inline constexpr std::string_view kExceptionManager = "/remote-debug/exception-manager";
inline constexpr std::string_view kReceiptValidation = "/validate-ios-receipt-server";
inline constexpr std::string_view kDeferredDeepLink = "/v1.0/ios/id%@";
inline constexpr std::string_view kReinstallDetection = "/api/dynamic-config/1";
inline constexpr std::string_view kSKANErrorReport = "/api/dynamic-report/1";
inline constexpr std::string_view kSKRules = "/api/v2.0/rules";
inline constexpr std::string_view kConversionValue = "/api/v2.0/conversion-value";
}  // namespace servicepath

// ---------------------------------------------------------------------------------------
// Request checksum ("cksm_v2" and "ref")
// ---------------------------------------------------------------------------------------

// Sent as "cksm_v2" when the checksum cannot be computed: 32 lowercase hex digits.
inline constexpr std::string_view kFallbackChecksum = "5f1c8e2a9d4b7036e1a2c9f8b4d6e073";

// Sent as "ref" with every signed request: 64 lowercase hex digits and five ";0" fields.
inline constexpr std::string_view kChecksumReference =
    "8c3e51a07b9f42d6e0c18a5b73f294de61b0a8c7f5d2e93416a7c0b8e2f5d491;0;0;0;0;0";

// XOR masks of the state-flag word: even character positions, odd character positions.
inline constexpr std::uint8_t kFlagWordEvenMask = 0x5a;
inline constexpr std::uint8_t kFlagWordOddMask = 0x3c;

// ---------------------------------------------------------------------------------------
// The shapes the service relies on, checked when this header compiles.
// ---------------------------------------------------------------------------------------

namespace detail {
constexpr bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
constexpr bool isHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}
constexpr bool allHostLabelsValidAndDistinct() {
  for (std::size_t i = 0; i < kAllHostLabels.size(); ++i) {
    if (!isHostLabel(kAllHostLabels[i])) return false;
    for (std::size_t j = i + 1; j < kAllHostLabels.size(); ++j) {
      if (kAllHostLabels[i] == kAllHostLabels[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

static_assert(detail::allHostLabelsValidAndDistinct(), "every service needs a label of its own");
static_assert(kFallbackChecksum.size() == 32 && detail::isLowerHex(kFallbackChecksum));
static_assert(kChecksumReference.size() == 64 + 5 * 2 && detail::isLowerHex(kChecksumReference.substr(0, 64)) &&
              kChecksumReference.substr(64) == ";0;0;0;0;0");

// ---------------------------------------------------------------------------------------
// Secrets: settings with a default
// ---------------------------------------------------------------------------------------

// A contract value that is a key or password. The default is agreed with the service; a
// host (or a test, or the sandbox) can put another in its place before the client starts.
// Reads and writes are thread-safe. Declare each one as a function returning a static
// instance, so there is one per process and no initialisation-order surprises:
//
//   inline ContractSetting& someKey() { static auto* s = new ContractSetting("default"); return *s; }
class ContractSetting {
 public:
  explicit ContractSetting(std::string_view defaultValue) : default_(defaultValue), value_(defaultValue) {}

  std::string value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    value_ = default_;
  }

 private:
  const std::string default_;
  mutable std::mutex mutex_;
  std::string value_;
};

// ---------------------------------------------------------------------------------------
// Remote configuration
// ---------------------------------------------------------------------------------------

// Version of the configuration document's path and of its signature.
inline constexpr std::string_view kConfigurationAPIVersion = "v1";
inline constexpr std::string_view kConfigurationPlatform = "ios";

// Signs the default configurations the service publishes for every app (custom ones are
// signed with the app's developer key). The host may name another in its Info.plist
// ("TrakellePreferences" > "RemoteConfig" > "ValidationKey"); this is the agreed default.
inline ContractSetting& defaultConfigurationValidationKey() {
  static auto* setting =
      new ContractSetting("4be0643f1d98573b97cdca98a65347dd8e3c9a1b7f2d46e05a3c81b9d2f7e604");  // read until exit
  return *setting;
}

}  // namespace trakelle::contract

namespace trakelle::contract {

// ---------------------------------------------------------------------------------------
// Branded short links
//
// A link host containing the default short-link domain is a short link; any other host is
// one when the keyed digest of its last two labels equals the expected digest (the
// service's other branded domains, named without spelling them out in the client).
// ---------------------------------------------------------------------------------------

inline ContractSetting& shortLinkDefaultDomain() {
  static auto* setting = new ContractSetting("trakelle.link");  // read until exit
  return *setting;
}
inline ContractSetting& shortLinkDomainKey() {
  static auto* setting = new ContractSetting("tkWaypathLinkKey2026");  // read until exit
  return *setting;
}
inline ContractSetting& shortLinkDomainDigest() {
  static auto* setting =
      new ContractSetting("fe1d245de495a6b6c8b759d4e19f2dfff3d3cd7c9bb8a447e9f62a227e2e625f");  // read until exit
  return *setting;
}

// Version tag of the short-link lookup, signed into its "Tk-Signature".
inline constexpr std::string_view kShortLinkVersion = "v2";

}  // namespace trakelle::contract
