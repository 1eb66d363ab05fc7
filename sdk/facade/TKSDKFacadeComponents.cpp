#include "facade/TKSDKFacadeComponents.h"

#include "privacy/TKDMAService.h"
#include "privacy/TKSDKReinstallDetection.h"
#include "revenue/TKSDKStoreReceipt.h"

namespace trakelle {

namespace {

class ConsentComponent final : public TKSDKConsentComponent {
 public:
  explicit ConsentComponent(std::shared_ptr<TKSDKStorageProtocol> storage) : service_(std::move(storage)) {}
  std::optional<Value> getDMAData() override { return service_.getDMAData(); }
  std::optional<bool> shouldCollectConsentData() override { return service_.shouldCollectConsentData(); }
  void setShouldCollectConsentData(bool shouldCollect) override { service_.setShouldCollectConsentData(shouldCollect); }
  void setManualConsentData(std::optional<TKSDKManualConsent> consent) override {
    service_.setManualConsentData(std::move(consent));
  }

 private:
  TKDMAService service_;
};

class ReinstallComponent final : public TKSDKReinstallComponent {
 public:
  explicit ReinstallComponent(TKSDKReinstallDetection detection) : detection_(std::move(detection)) {}
  void requestReinstallDate(const std::string& appId, const std::string& devKey, const std::string& uid,
                            const std::shared_ptr<TKSDKKeychainProtocol>& keychain) override {
    detection_.requestReinstallDate(appId, devKey, uid, keychain);
  }

 private:
  TKSDKReinstallDetection detection_;
};

}  // namespace

TKSDKFacadeComponents TKSDKFacadeComponents::make(const TKSDKFacadeComponentsContext& context) {
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionDataComponent>();
  components.deepLink = std::make_shared<TKSDKDeepLinkComponent>();
  components.skan = std::make_shared<TKSDKSKANComponent>();
  components.remoteConfig = std::make_shared<TKSDKRemoteConfigComponent>();
  components.consent = context.storage ? std::make_shared<ConsentComponent>(context.storage)
                                       : std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookComponent>();
  components.reinstall = context.httpClient && context.route
                             ? std::make_shared<ReinstallComponent>(
                                   TKSDKReinstallDetection(context.httpClient, context.route))
                             : std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKStoreReceipt>();
  components.diagnostics = std::make_shared<TKSDKDiagnosticsComponent>();
  return components;
}

}  // namespace trakelle
