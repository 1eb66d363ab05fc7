#include "skan/TKSDKSKAdNetworkAttributionKitImpl.h"

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Platform.h"
#include "platform/device/AdAttributionKit.h"
#include "platform/device/Device.h"
#include "platform/dispatch/DispatchQueue.h"
#include "skan/TKSDKReengagement.h"
#include "skan/TKSDKSKANUtils.h"
#include "skan/TKSDKSKAdNetworkResult.h"
#include "skan/TKSDKSKAdNetworkS2SMessage.h"
#include "storage/TKSDKStorageKeys.h"
#include "storage/TKSDKStorageProtocol.h"

namespace trakelle {

namespace {
constexpr OperatingSystemVersion kAttributionKitSystem{17, 4, 0};
constexpr OperatingSystemVersion kConversionTagSystem{18, 0, 0};
}  // namespace

// One hand-over to both frameworks. Each completion is brought to the work queue and
// counted there, so the step's single report is built once both have answered; the step is
// touched on that queue only.
struct TKSDKSKAdNetworkAttributionKitImpl::Step {
  std::weak_ptr<TKSDKStorageProtocol> storage;
  std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate;
  std::int64_t fine = 0;
  std::string coarse;
  bool lockWindow = false;
  std::int64_t postbackSequenceIndex = 0;
  double nextWindowTime = 0;
  double requestTimestamp = 0;
  std::string requestUUID;
  std::optional<std::string> conversionTag;
  bool skanCalled = false;
  bool kitCalled = false;
  int pending = 0;
  std::optional<SKAdNetwork::Error> skanError;
  std::optional<AdAttributionKit::Error> kitError;
};

TKSDKSKAdNetworkAttributionKitImpl::TKSDKSKAdNetworkAttributionKitImpl(std::weak_ptr<TKSDKStorageProtocol> storage,
                                                                       std::shared_ptr<DispatchQueue> queue,
                                                                       std::weak_ptr<TKSDKSKAdNetworkDelegate> delegate)
    : TKSDKSKAdNetworkBaseImpl(std::move(storage), std::move(queue)), _delegate(std::move(delegate)) {}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::registerSKAdWithConversionValue(std::int64_t value) {
  // As on SKAdNetwork 4: registering again keeps the coarse value the service set.
  std::string coarse(SKAdNetwork::kCoarseConversionValueLow);
  if (auto storage = storage_.lock()) {
    const auto stored = storage->stringForKey(TKSDKStorageKey::SKAdCoarseConversionValue);
    if (stored && (*stored == SKAdNetwork::kCoarseConversionValueMedium ||
                   *stored == SKAdNetwork::kCoarseConversionValueHigh)) {
      coarse = *stored;
    }
  }
  return updateBoth(value, coarse, false, 0, 0, 0, TKSDKSKANUtils::newUUIDString());
}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::updateConversionValueWith(std::int64_t value,
                                                                           double requestTimestamp) {
  return updateBoth(value, std::string(SKAdNetwork::kCoarseConversionValueLow), false, 0, 0, requestTimestamp,
                    TKSDKSKANUtils::newUUIDString());
}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::updatePostbackConversionValueWithMessage(
    const TKSDKSKAdNetworkS2SMessage& message, double requestTimestamp, const std::string& requestUUID) {
  return updateBoth(message.conversionValue(), message.getCoarseValueRepresentation(), message.lockWindow(),
                    message.postbackSequenceIndex(), message.nextWindowTime(), requestTimestamp, requestUUID);
}

std::int64_t TKSDKSKAdNetworkAttributionKitImpl::updateBoth(std::int64_t fine,
                                                            const std::optional<std::string>& coarse,
                                                            bool lockWindow, std::int64_t postbackSequenceIndex,
                                                            double nextWindowTime, double requestTimestamp,
                                                            const std::string& requestUUID) {
  if (!systemAtLeast(kAttributionKitSystem)) return TKSDKSKAdNetworkResult::SystemTooOld;
  const auto kit = Platform::adAttributionKit();
  auto storage = storage_.lock();
  std::optional<std::string> tag;
  if (storage && systemAtLeast(kConversionTagSystem)) tag = TKSDKReengagement::liveTag(*storage);

  const bool skan = classResponds(upcvWithCoarseValue);
  if (!skan) tklog("[SKAd] Class doesn't respond to `%@` selector\n", upcvWithCoarseValue);
  const bool kitTakesTag = tag && kit->supports(AdAttributionKit::kUpdateWithTagCall);
  if (tag && !kitTakesTag) tag.reset();
  const bool kitCalled = kitTakesTag || kit->supports(AdAttributionKit::kUpdateCall);
  if (!kitCalled) tklog("[SKAd] AdAttributionKit cannot take conversion values on this system\n");
  if (!skan && !kitCalled) return TKSDKSKAdNetworkResult::SelectorMissing;

  auto step = std::make_shared<Step>();
  step->storage = storage_;
  step->delegate = _delegate;
  step->fine = fine;
  step->coarse = coarse.value_or(std::string(SKAdNetwork::kCoarseConversionValueLow));
  step->lockWindow = lockWindow;
  step->postbackSequenceIndex = postbackSequenceIndex;
  step->nextWindowTime = nextWindowTime;
  step->requestTimestamp = requestTimestamp;
  step->requestUUID = requestUUID;
  step->conversionTag = tag;
  step->skanCalled = skan;
  step->kitCalled = kitCalled;
  step->pending = (skan ? 1 : 0) + (kitCalled ? 1 : 0);

  const auto queue = queue_;
  if (skan) {
    SKAdNetworkClass()->updatePostbackConversionValue(
        fine, step->coarse, lockWindow, [queue, step](std::optional<SKAdNetwork::Error> error) {
          queue->async([step, error = std::move(error)] {
            step->skanError = error;
            if (--step->pending == 0) finish(*step);
          });
        });
  }
  if (kitCalled) {
    auto done = [queue, step](std::optional<AdAttributionKit::Error> error) {
      queue->async([step, error = std::move(error)] {
        step->kitError = error;
        if (--step->pending == 0) finish(*step);
      });
    };
    if (tag) {
      kit->updateConversionValue(AdAttributionKit::PostbackUpdate{fine, lockWindow, step->coarse, tag},
                                 std::move(done));
    } else {
      kit->updateConversionValue(fine, step->coarse, lockWindow, std::move(done));
    }
  }
  storeConversionValue(fine);
  if (storage) storage->setString(step->coarse, TKSDKStorageKey::SKAdCoarseConversionValue);
  return fine;
}

void TKSDKSKAdNetworkAttributionKitImpl::finish(const Step& step) {
  const bool skanTook = step.skanCalled && !step.skanError;
  const bool kitTook = step.kitCalled && !step.kitError;
  std::optional<TKSDKError> error;
  if (step.skanError) {
    error = errorFrom(*step.skanError);
  } else if (!skanTook && step.kitError) {
    // Only the second framework was asked, and it refused: that refusal is the step's error.
    error = TKSDKError::errorWithDomain(AdAttributionKit::kErrorDomain, step.kitError->code, std::nullopt,
                                        step.kitError->localizedDescription, nullptr);
  }
  if (error) {
    const std::string description = error->localizedDescription().value_or("");
    if (auto store = step.storage.lock()) store->setPreviousSKError(description);
    tklog("[SKAd] Error updating conversion value: %@\n", description);
  }
  if (step.kitError) {
    tklog("[SKAd] AdAttributionKit refused conversion value: %@\n", step.kitError->localizedDescription);
  }
  // A plain value the service asked for that no framework took fails as on the older
  // systems; when one of them took it, the report says which.
  if (!skanTook && !kitTook && step.postbackSequenceIndex == 0 && step.nextWindowTime == 0 &&
      step.requestTimestamp != 0) {
    if (auto owner = step.delegate.lock()) {
      owner->didFailToUpdateConversionValue(step.fine, step.requestTimestamp, *error);
    }
    return;
  }
  Value::Array frameworks;
  if (skanTook) frameworks.emplace_back(std::string(kSKAdNetworkName));
  if (kitTook) frameworks.emplace_back(std::string(kAttributionKitName));
  const bool isDefault = step.requestTimestamp == 0;
  Value::Dictionary report{
      {"gcv_req_device_ts", step.requestTimestamp},
      {"gcv_fine_value", step.fine},
      {"gcv_coarse_value", step.coarse},
      {"gcv_postback_sequence", step.postbackSequenceIndex},
      {"gcv_lock_window", step.lockWindow},
      {"gcv_next_w_time", step.nextWindowTime},
      {"ucv_device_ts", TKSDKSKANUtils::nowMilliseconds()},
      {"ucv_fine_value", step.fine},
      {"ucv_coarse_value", step.coarse},
      {"ucv_lock_window", step.lockWindow},
      {"is_default_fine", isDefault},
      {"is_default_coarse", isDefault},
      {"ucv_frameworks", Value(std::move(frameworks))},
  };
  if (step.conversionTag) report["aak_conversion_tag"] = *step.conversionTag;
  if (step.kitError) {
    report["aak_error_code"] = step.kitError->code;
    report["aak_error"] = step.kitError->localizedDescription;
  }
  if (auto owner = step.delegate.lock()) {
    owner->didUpdatePostbackConversionValueWithReport(report, step.requestUUID, step.requestTimestamp, error);
  }
}

}  // namespace trakelle
