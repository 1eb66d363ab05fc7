#include "facade/TKSDKFacadeComponents.h"

#include "revenue/TKSDKStoreReceipt.h"

namespace trakelle {

TKSDKFacadeComponents TKSDKFacadeComponents::make(const TKSDKFacadeComponentsContext& context) {
  (void)context;
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionDataComponent>();
  components.deepLink = std::make_shared<TKSDKDeepLinkComponent>();
  components.skan = std::make_shared<TKSDKSKANComponent>();
  components.remoteConfig = std::make_shared<TKSDKRemoteConfigComponent>();
  components.consent = std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookComponent>();
  components.reinstall = std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKStoreReceipt>();
  components.diagnostics = std::make_shared<TKSDKDiagnosticsComponent>();
  return components;
}

}  // namespace trakelle
