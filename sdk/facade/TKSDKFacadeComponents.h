#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facade/api/TKSDKComponents.h"

namespace trakelle {

class DispatchQueue;
class TKSDKHTTPClientProtocol;
class TKSDKFacadeState;
class TKSDKKeychainProtocol;
class TKSDKRouter;
class TKSDKStorageProtocol;

// What the facade is given at construction, for make() to wire real components to.
struct TKSDKFacadeComponentsContext {
  std::shared_ptr<DispatchQueue> serialQueue;
  std::shared_ptr<TKSDKStorageProtocol> storage;
  std::shared_ptr<TKSDKKeychainProtocol> keychain;
  std::shared_ptr<TKSDKHTTPClientProtocol> httpClient;
  // The facade's router of the moment (the host may replace it).
  std::function<std::shared_ptr<const TKSDKRouter>()> route;
  // The facade itself, for components that read its configuration as it changes.
  std::weak_ptr<TKSDKFacadeState> facade;
};

struct TKSDKFacadeComponents {
  std::shared_ptr<TKSDKConversionDataComponent> conversionData;
  std::shared_ptr<TKSDKDeepLinkComponent> deepLink;
  std::shared_ptr<TKSDKSKANComponent> skan;
  std::shared_ptr<TKSDKRemoteConfigComponent> remoteConfig;
  std::shared_ptr<TKSDKConsentComponent> consent;
  std::shared_ptr<TKSDKFacebookComponent> facebook;
  std::shared_ptr<TKSDKReinstallComponent> reinstall;
  std::shared_ptr<TKSDKReceiptComponent> receipt;
  std::shared_ptr<TKSDKDiagnosticsComponent> diagnostics;

  // Every member set: the real component where one exists, the do-nothing one otherwise.
  static TKSDKFacadeComponents make(const TKSDKFacadeComponentsContext& context);
};

}  // namespace trakelle
