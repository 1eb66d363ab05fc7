/*
 * Chooses the adapter by testing the running system against lower bounds, newest first, and
 * returns at the first match. The order matters: a 17.4 system also passes the two older tests.
 */
#include "skan/TKSDKSKAdNetworkFactory.h"

#include "platform/base/Platform.h"
#include "platform/device/Device.h"
#include "skan/TKSDKSKAdNetworkAttributionKitImpl.h"
#include "skan/TKSDKSKAdNetworkOldImpl.h"
#include "skan/TKSDKSKAdNetworkV3Impl.h"
#include "skan/TKSDKSKAdNetworkV4Impl.h"

namespace trakelle {

std::shared_ptr<SKAdNetworkImplementation> TKSDKSKAdNetworkFactory::SKAdNetworkImplemetationWithStorage(
    std::weak_ptr<TKSDKStorageProtocol> storage, std::shared_ptr<DispatchQueue> queue,
    std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate) {
  const auto device = Platform::device();
  if (device->isOperatingSystemAtLeastVersion({17, 4, 0})) {
    return std::make_shared<TKSDKSKAdNetworkAttributionKitImpl>(std::move(storage), std::move(queue),
                                                                std::move(delegate));
  }
  if (device->isOperatingSystemAtLeastVersion({16, 1, 1})) {
    return std::make_shared<TKSDKSKAdNetworkV4Impl>(std::move(storage), std::move(queue), std::move(delegate));
  }
  // 16.1.0 lands here: it fails 17.4.0 and 16.1.1 but passes 15.4.0.
  if (device->isOperatingSystemAtLeastVersion({15, 4, 0})) {
    return std::make_shared<TKSDKSKAdNetworkV3Impl>(std::move(storage), std::move(queue), std::move(delegate));
  }
  // No delegate is passed on here, so below 15.4 the owner gets no callback from the adapter.
  return std::make_shared<TKSDKSKAdNetworkOldImpl>(std::move(storage), std::move(queue));
}

}  // namespace trakelle
