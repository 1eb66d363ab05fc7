#pragma once

#include <memory>

namespace trakelle {

class DispatchQueue;
class SKAdNetworkImplementation;
class TKSDKSKAdNetworkDelegate;
class TKSDKStorageProtocol;

// Picks the adapter for the running system, once, when the engine is made.
struct TKSDKSKAdNetworkFactory {
  static std::shared_ptr<SKAdNetworkImplementation> SKAdNetworkImplemetationWithStorage(
      std::weak_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<DispatchQueue> queue,
      std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate);

  TKSDKSKAdNetworkFactory() = delete;
};

}  // namespace trakelle
