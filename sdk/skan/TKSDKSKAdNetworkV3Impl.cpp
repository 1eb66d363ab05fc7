/*
 * Hands fine values to SKAdNetwork's update with a completion and passes refusals on to the
 * delegate. Registration and service messages both go through updateConversionValueWith, which
 * checks system and selector, makes the call, stores the value and returns without waiting for the
 * answer. A refusal is later recorded in the store and told to the delegate on the work queue; a
 * success ends silently.
 */
#include "skan/TKSDKSKAdNetworkV3Impl.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {
constexpr OperatingSystemVersion kPostbackSystem{15, 4, 0};
}  // namespace

TKSDKSKAdNetworkV3Impl::TKSDKSKAdNetworkV3Impl(std::weak_ptr<TKSDKStorageProtocol> storage,
                                               std::shared_ptr<DispatchQueue> queue,
                                               std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate)
    : TKSDKSKAdNetworkBaseImpl(std::move(storage), std::move(queue)), _delegate(std::move(delegate)) {}

std::int64_t TKSDKSKAdNetworkV3Impl::registerSKAdWithConversionValue(std::int64_t value) {
  if (!systemAtLeast(kPostbackSystem)) return TKSDKSKAdNetworkResult::NotAvailable;
  // Timestamp 0 tells the delegate, should the update be refused, that no service request stands
  // behind the value.
  updateConversionValueWith(value, 0);
  tklog("[SKAd] Register App for SKAdNetwork Attribution\n");
  return TKSDKSKAdNetworkResult::Registered;
}

std::int64_t TKSDKSKAdNetworkV3Impl::updateConversionValueWith(std::int64_t value, double requestTimestamp) {
  if (!systemAtLeast(kPostbackSystem)) return TKSDKSKAdNetworkResult::SystemTooOld;
  // This also covers a null class, which the call below dereferences without a further test.
  if (!classResponds(upcvWithCompletionSel)) {
    tklog("[SKAd] Class doesn't respond to `updatePostbackConversionValue:completionHandler:` selector\n");
    return TKSDKSKAdNetworkResult::SelectorMissing;
  }
  SKAdNetworkClass()->updatePostbackConversionValue(
      value, [queue = queue_, storage = storage_, delegate = _delegate, value,
              requestTimestamp](std::optional<SKAdNetwork::Error> error) {
        if (!error) return;
        // The completion captures copies of the members instead of this, so a late answer does not
        // need the adapter to be alive. Store and delegate are weak and are locked only when the
        // work runs, so either may be gone by then.
        queue->async([storage, delegate, value, requestTimestamp, error = errorFrom(*error)] {
          const std::string description = error.localizedDescription().value_or("");
          if (auto store = storage.lock()) store->setPreviousSKError(description);
          tklog("[SKAd] Error updating conversion value: %@\n", description);
          if (auto owner = delegate.lock()) owner->didFailToUpdateConversionValue(value, requestTimestamp, error);
        });
      });
  // Stored at hand-over: a later refusal adds an error but leaves this value in place.
  storeConversionValue(value);
  return value;
}

std::int64_t TKSDKSKAdNetworkV3Impl::updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                                              double requestTimestamp,
                                                                              const std::string& requestUUID) {
  (void)requestUUID;
  return updateConversionValueWith(message.conversionValue(), requestTimestamp);
}

}  // namespace trakelle
