#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/TKSDKDiagnosticsComponent.h"
#include "platform/data/Value.h"
#include "storage/TKSDKManualConsent.h"

namespace trakelle {

class TKSDKKeychainProtocol;

// The facade's seams to the subsystems that arrive later (conversion data, deep links, the
// SKAN engine, remote configuration, consent, the Facebook bridge, reinstall detection, the
// exception and remote-debug log clients). Each is a narrow interface whose default does
// nothing and answers "nothing", so a request built before a subsystem exists simply lacks
// that subsystem's keys instead of carrying made-up values. A subsystem arrives by giving
// TKSDKFacadeComponents::make() its real implementation. They live here, apart from the
// facade, so that a feature implementing one includes nothing of the facade; the log
// clients' seam lives with the diagnostics, which sit below.

// Attribution results.
class TKSDKConversionDataComponent {
 public:
  virtual ~TKSDKConversionDataComponent() = default;
  // After every ordinary launch has been answered (or has failed).
  virtual void getConversionData() {}
};

// Unified deep linking.
class TKSDKDeepLinkComponent {
 public:
  virtual ~TKSDKDeepLinkComponent() = default;
  // Called when a launch takes the branded-link parameters of the link that opened the app
  // (no link, handler type 6).
  virtual void setDeepLinkAndResolve(std::optional<std::string> link, std::int64_t handlerType) {
    (void)link;
    (void)handlerType;
  }
  // After the app set its deep-link delegate (serial queue).
  virtual void didSetDeepLinkDelegate() {}
  // Serial queue: the developer key or the app id has just been set.
  virtual void didSetAppIdentity() {}
  // Resolves a link at once, for the app only (the caller's thread).
  virtual void performOnAppAttribution(std::optional<std::string> link) { (void)link; }
};

// The SKAdNetwork engine.
class TKSDKSKANComponent {
 public:
  virtual ~TKSDKSKANComponent() = default;
  // The platform's status code of the registration; nothing without an engine.
  virtual std::optional<std::int64_t> registerAppForAdNetworkAttribution() { return std::nullopt; }
  virtual bool isS2SModeEnabled() { return false; }
  // The conversion value an event or launch moves to; 0 or less sends nothing.
  virtual std::int64_t willUpdateConversionValue(const std::string& name, const std::optional<Value>& values) {
    (void)name;
    (void)values;
    return 0;
  }
  // Without an engine there is no window to report on.
  virtual bool isSKWindowExpired() { return true; }
  virtual void willResolveSKRules() {}
  virtual void willRequestConversionValueAndUpdate(std::int64_t type, const std::string& sessionCount,
                                                   double sessionDuration) {
    (void)type;
    (void)sessionCount;
    (void)sessionDuration;
  }
  virtual void cancelConversionValueTimer() {}
  // After the host switched SKAdNetwork off or on (the switch itself lives in the facade).
  virtual void didChangeSKAdNetworkDisabled(bool disabled) { (void)disabled; }
  // A universal link opened the app; it may be a re-engagement carrying a conversion tag.
  virtual void didOpenWithUniversalLink(const std::string& link) { (void)link; }
};

// Remote configuration.
class TKSDKRemoteConfigComponent {
 public:
  virtual ~TKSDKRemoteConfigComponent() = default;
  virtual void willUpdateConfig() {}
  // The report of the last configuration update, sent once with the next launch.
  virtual std::optional<Value> lastUpdateMetadata() { return std::nullopt; }
  virtual void resetLastUpdateMetadata() {}
  virtual bool remoteDebugShouldReportFor(std::int64_t launchCount) {
    (void)launchCount;
    return false;
  }
  // What the host may read of the configuration in use; nothing while none is.
  struct HeldConfig {
    bool parsed = false;
    std::optional<std::string> version;
    std::optional<double> nextFetchTime;
    std::vector<std::string> features;
  };
  virtual std::optional<HeldConfig> heldConfig() { return std::nullopt; }
};

// Consent and data-sharing controls.
class TKSDKConsentComponent {
 public:
  virtual ~TKSDKConsentComponent() = default;
  virtual std::optional<Value> getDMAData() { return std::nullopt; }
  // Nothing when no consent service can say.
  virtual std::optional<bool> shouldCollectConsentData() { return std::nullopt; }
  // The host's consent calls.
  virtual void setShouldCollectConsentData(bool shouldCollect) { (void)shouldCollect; }
  virtual void setManualConsentData(std::optional<TKSDKManualConsent> consent) { (void)consent; }
};

// The Facebook bridge.
class TKSDKFacebookComponent {
 public:
  virtual ~TKSDKFacebookComponent() = default;
  virtual std::optional<std::string> retrievePersistedAnonymousID() { return std::nullopt; }
  // Calls `done` exactly once, with the deferred app link ({"link", ...}) or nothing.
  virtual void fetchFacebookDeferredAppLink(std::function<void(std::optional<Value::Dictionary>)> done) {
    done(std::nullopt);
  }
};

// Reinstall detection.
class TKSDKReinstallComponent {
 public:
  virtual ~TKSDKReinstallComponent() = default;
  virtual void requestReinstallDate(const std::string& appId, const std::string& devKey, const std::string& uid,
                                    const std::shared_ptr<TKSDKKeychainProtocol>& keychain) {
    (void)appId;
    (void)devKey;
    (void)uid;
    (void)keychain;
  }
};

// The App Store receipt of purchase validation.
class TKSDKReceiptComponent {
 public:
  virtual ~TKSDKReceiptComponent() = default;
  // {"data": {"receipt-data": Base64}} when one was read; without one, nothing or
  // {"data": "-1", "message": why}.
  virtual Value::Dictionary getStoreReceipt() { return {}; }
};

}  // namespace trakelle
