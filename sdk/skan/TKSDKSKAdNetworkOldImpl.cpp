/*
 * Hands plain conversion values to the platform on the oldest supported systems. Each call checks
 * that the platform class answers the selector, makes the call, then records the value in the
 * shared store. Server messages are reduced to their fine value and take the same path as any
 * other update.
 */
#include "skan/TKSDKSKAdNetworkOldImpl.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/device/Device.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"

namespace trakelle {

std::int64_t TKSDKSKAdNetworkOldImpl::registerSKAdWithConversionValue(std::int64_t value) {
  // Tested before the class pointer is used, since that pointer is empty when the process has no
  // such class.
  if (!classResponds(registerSel)) return TKSDKSKAdNetworkResult::NotAvailable;
  SKAdNetworkClass()->registerAppForAdNetworkAttribution();
  tklog("[SKAd] Register App for SKAdNetwork Attribution.\n");
  storeConversionValue(value);
  return TKSDKSKAdNetworkResult::Registered;
}

std::int64_t TKSDKSKAdNetworkOldImpl::updateConversionValueWith(std::int64_t value, double requestTimestamp) {
  (void)requestTimestamp;
  if (!systemAtLeast({14, 0, 0})) return TKSDKSKAdNetworkResult::SystemTooOld;
  if (!classResponds(upcvSel)) {
    tklog("[SKAd] Class doesn't respond to `updateConversionValue:` selector\n");
    return TKSDKSKAdNetworkResult::SelectorMissing;
  }
  SKAdNetworkClass()->updateConversionValue(value);
  tklog("[SKAd] updateConversionValue: %zd\n", value);
  storeConversionValue(value);
  return value;
}

std::int64_t TKSDKSKAdNetworkOldImpl::updatePostbackConversionValueWithMessage(
    const TKSDKSKAdNetworkS2SMessage& message, double requestTimestamp, const std::string& requestUUID) {
  (void)requestUUID;
  // Coarse value, lock and window index are dropped here.
  return updateConversionValueWith(message.conversionValue(), requestTimestamp);
}

}  // namespace trakelle
