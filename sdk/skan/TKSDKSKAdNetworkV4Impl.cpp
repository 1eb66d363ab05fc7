/*
 * Hands conversion values to SKAdNetwork and reports how the calls went. Registration, plain
 * updates and service messages all meet in updatePostbackConversionValueWith, which checks the
 * system and the selector, calls the platform and stores the fine and coarse values. The
 * platform's answer arrives later in a callback that moves onto the queue and tells the delegate,
 * either as a plain failure or as a report. A requestTimestamp of 0 stands for a value sent
 * without a service request, so a real request needs a nonzero one.
 */
#include "skan/TKSDKSKAdNetworkV4Impl.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "skan/TKSDKSKANUtils.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {
// The bound is inclusive: 16.1.1 passes and 16.1.0 is turned away.
constexpr OperatingSystemVersion kCoarseValueSystem{16, 1, 1};
}  // namespace

TKSDKSKAdNetworkV4Impl::TKSDKSKAdNetworkV4Impl(std::weak_ptr<TKSDKStorageProtocol> storage,
                                               std::shared_ptr<DispatchQueue> queue,
                                               std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate)
    : TKSDKSKAdNetworkBaseImpl(std::move(storage), std::move(queue)), _delegate(std::move(delegate)) {}

std::int64_t TKSDKSKAdNetworkV4Impl::registerSKAdWithConversionValue(std::int64_t value) {
  // Registering again must not take back a coarse value the service set: the platform gets
  // the one it already holds ("low" before any, or when what is stored is none of the three).
  std::string coarse(SKAdNetwork::kCoarseConversionValueLow);
  if (auto storage = storage_.lock()) {
    const auto stored = storage->stringForKey(TKSDKStorageKey::SKAdCoarseConversionValue);
    if (stored &&
        (*stored == SKAdNetwork::kCoarseConversionValueMedium || *stored == SKAdNetwork::kCoarseConversionValueHigh)) {
      coarse = *stored;
    }
  }
  // The zero timestamp makes the report carry is_default_fine and is_default_coarse as true.
  return updatePostbackConversionValueWith(value, coarse, false, 0, 0, 0, TKSDKSKANUtils::newUUIDString());
}

std::int64_t TKSDKSKAdNetworkV4Impl::updateConversionValueWith(std::int64_t value, double requestTimestamp) {
  // Index 0 and next window time 0, together with a nonzero timestamp, are how the callback later
  // recognises a plain value.
  return updatePostbackConversionValueWith(value, std::string(SKAdNetwork::kCoarseConversionValueLow), false, 0, 0,
                                           requestTimestamp, TKSDKSKANUtils::newUUIDString());
}

std::int64_t TKSDKSKAdNetworkV4Impl::updatePostbackConversionValueWithMessage(const TKSDKSKAdNetworkS2SMessage& message,
                                                                              double requestTimestamp,
                                                                              const std::string& requestUUID) {
  return updatePostbackConversionValueWith(message.conversionValue(), message.getCoarseValueRepresentation(),
                                           message.lockWindow(), message.postbackSequenceIndex(),
                                           message.nextWindowTime(), requestTimestamp, requestUUID);
}

std::int64_t TKSDKSKAdNetworkV4Impl::updatePostbackConversionValueWith(
    std::int64_t fine, const std::optional<std::string>& coarse, bool lockWindow, std::int64_t postbackSequenceIndex,
    double nextWindowTime, double requestTimestamp, const std::string& requestUUID) {
  // Both checks come before the platform call and the stores, so a refused call leaves the stored
  // values as they were. The delegate hears nothing of it; the returned code is the caller's sole
  // sign.
  if (!systemAtLeast(kCoarseValueSystem)) return TKSDKSKAdNetworkResult::SystemTooOld;
  if (!classResponds(upcvWithCoarseValue)) {
    tklog("[SKAd] Class doesn't respond to `%@` selector\n", upcvWithCoarseValue);
    return TKSDKSKAdNetworkResult::SelectorMissing;
  }
  // A message without a coarse value goes out as "low", and that text is also what gets stored and
  // reported.
  const std::string coarseText = coarse.value_or(std::string(SKAdNetwork::kCoarseConversionValueLow));
  // The callback may run after this object is gone, so it captures copies and no `this`. Storage
  // and delegate stay weak, so a pending answer does not keep them alive.
  auto done = [queue = queue_, storage = storage_, delegate = _delegate, fine, coarseText, lockWindow,
               postbackSequenceIndex, nextWindowTime, requestTimestamp,
               requestUUID](std::optional<SKAdNetwork::Error> platformError) {
    queue->async([=] {
      std::optional<TKSDKError> error;
      if (platformError) {
        error = errorFrom(*platformError);
        const std::string description = error->localizedDescription().value_or("");
        if (auto store = storage.lock()) store->setPreviousSKError(description);
        tklog("[SKAd] Error updating conversion value: %@\n", description);
        // A plain value the service asked for fails like a value of the older systems.
        if (postbackSequenceIndex == 0 && nextWindowTime == 0 && requestTimestamp != 0) {
          if (auto owner = delegate.lock()) owner->didFailToUpdateConversionValue(fine, requestTimestamp, *error);
          return;
        }
      }
      const bool isDefault = requestTimestamp == 0;
      // The gcv_ and ucv_ entries are filled from the same arguments. The exception is time:
      // ucv_device_ts is taken when this block runs on the queue, not when the platform was
      // called.
      const Value::Dictionary report{
          {"gcv_req_device_ts", requestTimestamp},
          {"gcv_fine_value", fine},
          {"gcv_coarse_value", coarseText},
          {"gcv_postback_sequence", postbackSequenceIndex},
          {"gcv_lock_window", lockWindow},
          {"gcv_next_w_time", nextWindowTime},
          {"ucv_device_ts", TKSDKSKANUtils::nowMilliseconds()},
          {"ucv_fine_value", fine},
          {"ucv_coarse_value", coarseText},
          {"ucv_lock_window", lockWindow},
          {"is_default_fine", isDefault},
          {"is_default_coarse", isDefault},
      };
      if (auto owner = delegate.lock()) {
        owner->didUpdatePostbackConversionValueWithReport(report, requestUUID, requestTimestamp, error);
      }
    });
  };
  SKAdNetworkClass()->updatePostbackConversionValue(fine, coarseText, lockWindow, std::move(done));
  // Both values are stored without waiting for the callback, so they tell what was handed over,
  // not what was accepted. The next registration reads the coarse one back.
  storeConversionValue(fine);
  if (auto storage = storage_.lock()) storage->setString(coarseText, TKSDKStorageKey::SKAdCoarseConversionValue);
  return fine;
}

}  // namespace trakelle
