#include "facade/TKSDKFacadeComponents.h"

#include "attribution/TKSDKConversionData.h"
#include "attribution/TKSDKDeepLinkResolver.h"
#include "attribution/TKSDKFacebookBridge.h"

namespace trakelle {

TKSDKFacadeComponents TKSDKFacadeComponents::make(const TKSDKFacadeComponentsContext& context) {
  TKSDKFacadeComponents components;
  components.conversionData = std::make_shared<TKSDKConversionData>(context.state);
  components.deepLink = std::make_shared<TKSDKDeepLinkResolver>(context.state);
  components.skan = std::make_shared<TKSDKSKANComponent>();
  components.remoteConfig = std::make_shared<TKSDKRemoteConfigComponent>();
  components.consent = std::make_shared<TKSDKConsentComponent>();
  components.facebook = std::make_shared<TKSDKFacebookBridge>();
  components.reinstall = std::make_shared<TKSDKReinstallComponent>();
  components.receipt = std::make_shared<TKSDKReceiptComponent>();
  components.diagnostics = std::make_shared<TKSDKDiagnosticsComponent>();
  return components;
}

}  // namespace trakelle
